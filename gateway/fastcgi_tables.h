// FastCGI tables: the index from a connection's request id to the request, for the process.
// Owns one open-addressing table reserved once with the others; a record reaches its request in
// constant time however many requests its connection carries.
#pragma once

#include <cstddef>
#include <cstdint>

// One slot: a (connection, id) key and its request's index plus one (0: the slot is empty, so
// that untouched, zero-filled room is an empty table).
struct IndexSlot {
    std::uint32_t key;
    std::uint32_t request_plus_one;
};

struct RequestIndex {
    IndexSlot *slots;
    std::size_t mask; // slots - 1; the slot count is a power of two
    unsigned shift;   // 64 minus the bits of a slot number
};

// The slots an index of `requests` entries needs: at least twice as many, so that probes stay
// short.
std::size_t index_slots(std::size_t requests);

// An empty index over `count` zero-filled slots (count from index_slots).
void open_index(RequestIndex *index, IndexSlot *slots, std::size_t count);

// The request of the connection's id, or UINT32_MAX when there is none.
std::uint32_t find_in_index(const RequestIndex *index, std::uint32_t connection, std::uint16_t id);

// Adds the request for the connection's id, which is not in the index yet.
void add_to_index(RequestIndex *index, std::uint32_t connection, std::uint16_t id,
                  std::uint32_t request);

// Removes the connection's id, which is in the index.
void remove_from_index(RequestIndex *index, std::uint32_t connection, std::uint16_t id);
