// Body budget: what the body buffers of a responder's requests may add up to, and the queue of
// requests waiting for room. Owns the bytes held and the waiters' order: a body that fits never
// waits behind one that does not, and what others release is set aside for the first until it fits.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t NO_TICKET = UINT32_MAX;

// Where one ticket (a request's index) stands in the budget.
enum class Seat : std::uint8_t {
    none,    // holds nothing of the queue
    queued,  // waits for room
    granted, // its room is counted; it takes it at its next try
};

struct BodyBudget {
    std::size_t cap;
    std::size_t used;     // bytes granted
    std::size_t reserved; // bytes released while the first waiter could not fit, kept for it
    std::size_t waiting;
    std::uint32_t head;
    std::uint32_t tail;
    // One entry per ticket, from the caller's own reservation.
    std::uint32_t *next;
    std::uint32_t *prev;
    std::size_t *size;
    Seat *seat;
};

// An empty budget of cap bytes over arrays of `tickets` entries each.
void open_budget(BodyBudget *budget, std::size_t cap, std::uint32_t *next, std::uint32_t *prev,
                 std::size_t *size, Seat *seat);

// Room for size bytes for the ticket: true when it is counted now (or was granted while it
// waited); otherwise the ticket waits in the queue.
bool take_room(BodyBudget *budget, std::uint32_t ticket, std::size_t size);

// Gives back size bytes that a ticket held.
void give_room(BodyBudget *budget, std::size_t size);

// The ticket no longer wants room: it leaves the queue, and room granted to it goes back.
void leave_budget(BodyBudget *budget, std::uint32_t ticket);

// The next waiter whose room is now counted (its seat granted), or NO_TICKET.
std::uint32_t admit_next(BodyBudget *budget);
