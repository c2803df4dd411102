// The request index: linear probing over a power-of-two table, with deletion by backward shift.
#include "fastcgi_tables.h"

static std::uint32_t key_of(std::uint32_t connection, std::uint16_t id)
{
    return (connection << 16) | id;
}

// The slot a key is looked for first: Fibonacci hashing spreads the ids of one connection.
static std::size_t home_of(const RequestIndex *index, std::uint32_t key)
{
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> index->shift);
}

std::size_t index_slots(std::size_t requests)
{
    std::size_t count = 2;
    while (count < 2 * requests)
        count *= 2;
    return count;
}

void open_index(RequestIndex *index, IndexSlot *slots, std::size_t count)
{
    index->slots = slots;
    index->mask = count - 1;
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < count)
        ++bits;
    index->shift = 64 - bits;
}

// The slot holding the key, or the empty slot where its probe ends.
static std::size_t probe(const RequestIndex *index, std::uint32_t key)
{
    std::size_t at = home_of(index, key);
    while (index->slots[at].request_plus_one != 0 && index->slots[at].key != key)
        at = (at + 1) & index->mask;
    return at;
}

std::uint32_t find_in_index(const RequestIndex *index, std::uint32_t connection, std::uint16_t id)
{
    const IndexSlot &slot = index->slots[probe(index, key_of(connection, id))];
    return slot.request_plus_one == 0 ? UINT32_MAX : slot.request_plus_one - 1;
}

void add_to_index(RequestIndex *index, std::uint32_t connection, std::uint16_t id,
                  std::uint32_t request)
{
    const std::uint32_t key = key_of(connection, id);
    index->slots[probe(index, key)] = IndexSlot{key, request + 1};
}

void remove_from_index(RequestIndex *index, std::uint32_t connection, std::uint16_t id)
{
    std::size_t hole = probe(index, key_of(connection, id));
    // Each later entry of the run that may live at the hole moves there, so that no probe
    // meets an empty slot before its key.
    for (std::size_t at = (hole + 1) & index->mask; index->slots[at].request_plus_one != 0;
         at = (at + 1) & index->mask) {
        const std::size_t home = home_of(index, index->slots[at].key);
        if (((at - home) & index->mask) >= ((at - hole) & index->mask)) {
            index->slots[hole] = index->slots[at];
            hole = at;
        }
    }
    index->slots[hole] = IndexSlot{};
}
