// The request index against a plain map: adds, finds and removals in a table kept nearly full,
// so that probes run long, wrap around its end and are shifted back on removal.
#include "fastcgi_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace
{

using Key = std::pair<std::uint32_t, std::uint16_t>;

TEST(RequestIndex, FindsWhatAMapFindsThroughAddsAndRemovals)
{
    for (const std::size_t requests : {1U, 7U, 64U, 1000U}) {
        SCOPED_TRACE("room for " + std::to_string(requests));
        const std::size_t count = index_slots(requests);
        ASSERT_GE(count, 2 * requests);
        ASSERT_EQ(count & (count - 1), 0U) << "not a power of two";
        std::vector<IndexSlot> slots(count);
        RequestIndex index{};
        open_index(&index, slots.data(), count);
        std::map<Key, std::uint32_t> model;
        std::mt19937 random(7);
        // Few connections and ids, so that a key often comes back after its removal.
        const auto connections = static_cast<std::uint32_t>(requests / 4 + 2);
        for (int step = 0; step < 20000; ++step) {
            const Key key{random() % connections, static_cast<std::uint16_t>(random() % 16)};
            const auto found = model.find(key);
            ASSERT_EQ(find_in_index(&index, key.first, key.second),
                      found == model.end() ? UINT32_MAX : found->second)
                << "step " << step;
            if (found != model.end() && random() % 2 == 0) {
                remove_from_index(&index, key.first, key.second);
                model.erase(found);
            } else if (found == model.end() && model.size() < requests) {
                const auto request = static_cast<std::uint32_t>(random() % requests);
                add_to_index(&index, key.first, key.second, request);
                model[key] = request;
            }
        }
        for (const auto &[key, request] : model)
            EXPECT_EQ(find_in_index(&index, key.first, key.second), request);
    }
}

// The highest connection index and id are keys like any other, apart from their neighbours.
TEST(RequestIndex, ExtremeKeysAreTheirOwn)
{
    std::vector<IndexSlot> slots(index_slots(4));
    RequestIndex index{};
    open_index(&index, slots.data(), slots.size());
    add_to_index(&index, 65535, 65535, 3);
    add_to_index(&index, 0, 0, 0);
    EXPECT_EQ(find_in_index(&index, 65535, 65535), 3U);
    EXPECT_EQ(find_in_index(&index, 0, 0), 0U);
    EXPECT_EQ(find_in_index(&index, 65535, 65534), UINT32_MAX);
    EXPECT_EQ(find_in_index(&index, 65534, 65535), UINT32_MAX);
    remove_from_index(&index, 0, 0);
    EXPECT_EQ(find_in_index(&index, 0, 0), UINT32_MAX);
    EXPECT_EQ(find_in_index(&index, 65535, 65535), 3U);
}

} // namespace
