// The body budget's count and its queue of waiters.
#include "body_budget.h"

// Counts granted bytes against a cap and keeps the tickets that did not fit in a doubly linked
// list, threaded through arrays indexed by ticket. take_room counts the bytes at once or appends
// the ticket. give_room lowers the count and sets bytes aside for the head, but grants nothing:
// admit_next does that, one waiter per call, and the granted ticket collects by calling take_room
// again. open_budget does not fill the arrays, so every seat must already be none.
void open_budget(BodyBudget *budget, std::size_t cap, std::uint32_t *next, std::uint32_t *prev,
                 std::size_t *size, Seat *seat)
{
    *budget = BodyBudget{};
    budget->cap = cap;
    budget->head = NO_TICKET;
    budget->tail = NO_TICKET;
    budget->next = next;
    budget->prev = prev;
    budget->size = size;
    budget->seat = seat;
}

// The bytes anyone but the first waiter may take.
static std::size_t free_room(const BodyBudget *budget)
{
    // Cannot wrap while callers give back just what they hold: used + reserved stays within cap,
    // since grants are tested first and give_room reserves at most what it releases.
    return budget->cap - budget->used - budget->reserved;
}

static void unlink(BodyBudget *budget, std::uint32_t ticket)
{
    const std::uint32_t before = budget->prev[ticket];
    const std::uint32_t after = budget->next[ticket];
    if (before == NO_TICKET)
        budget->head = after;
    else
        budget->next[before] = after;
    if (after == NO_TICKET)
        budget->tail = before;
    else
        budget->prev[after] = before;
    budget->waiting--;
    // What was set aside belongs to the first waiter, whoever that now is.
    if (budget->head == NO_TICKET)
        budget->reserved = 0;
    else if (budget->reserved > budget->size[budget->head])
        budget->reserved = budget->size[budget->head];
}

static void grant(BodyBudget *budget, std::uint32_t ticket)
{
    // Read before unlink, which moves head on.
    const bool first = ticket == budget->head;
    unlink(budget, ticket);
    // The head's bytes enter used below, so keeping them reserved would count them twice.
    if (first)
        budget->reserved = 0;
    budget->used += budget->size[ticket];
    budget->seat[ticket] = Seat::granted;
}

bool take_room(BodyBudget *budget, std::uint32_t ticket, std::size_t size)
{
    // grant has already added the size stored at queueing, so the argument is not counted again.
    if (budget->seat[ticket] == Seat::granted) {
        budget->seat[ticket] = Seat::none;
        return true;
    }
    if (budget->seat[ticket] == Seat::queued)
        return false;
    if (size <= free_room(budget)) {
        budget->used += size;
        return true;
    }
    budget->seat[ticket] = Seat::queued;
    budget->size[ticket] = size;
    budget->next[ticket] = NO_TICKET;
    budget->prev[ticket] = budget->tail;
    if (budget->tail == NO_TICKET)
        budget->head = ticket;
    else
        budget->next[budget->tail] = ticket;
    budget->tail = ticket;
    budget->waiting++;
    return false;
}

void give_room(BodyBudget *budget, std::size_t size)
{
    budget->used -= size;
    if (budget->head == NO_TICKET)
        return;
    const std::size_t head_size = budget->size[budget->head];
    const std::size_t kept = budget->reserved + size;
    // With cap 100, used 80 and a head wanting 50, releasing 30 leaves used 50, reserved 30 and 20
    // for others.
    budget->reserved = kept < head_size ? kept : head_size;
}

void leave_budget(BodyBudget *budget, std::uint32_t ticket)
{
    if (budget->seat[ticket] == Seat::queued)
        unlink(budget, ticket);
    else if (budget->seat[ticket] == Seat::granted)
        give_room(budget, budget->size[ticket]);
    budget->seat[ticket] = Seat::none;
}

std::uint32_t admit_next(BodyBudget *budget)
{
    // 1. The first waiter may take what is free and what was set aside for it.
    const std::uint32_t head = budget->head;
    if (head != NO_TICKET && budget->size[head] <= budget->cap - budget->used) {
        grant(budget, head);
        return head;
    }
    // 2. Any other that fits beside it, in the order they came.
    for (std::uint32_t t = head == NO_TICKET ? NO_TICKET : budget->next[head]; t != NO_TICKET;
         t = budget->next[t]) {
        if (budget->size[t] <= free_room(budget)) {
            grant(budget, t);
            return t;
        }
    }
    return NO_TICKET;
}
