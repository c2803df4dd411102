// The body budget in-process: which bodies get room at once, which wait, and who is next as
// room comes back, over a budget of 100 bytes.
#include "body_budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace
{

constexpr std::size_t TICKETS = 8;

struct Budget {
    std::uint32_t next[TICKETS] = {};
    std::uint32_t prev[TICKETS] = {};
    std::size_t size[TICKETS] = {};
    Seat seat[TICKETS] = {};
    BodyBudget budget{};
    Budget()
    {
        open_budget(&budget, 100, next, prev, size, seat);
    }
};

// A body that fits passes one that waits; room given back while the first waiter does not fit
// is kept for it, so a later body that would fit in that room waits behind it; once the first
// fits it is next, then any other that fits beside it, in the order they came.
TEST(BodyBudget, GrantsRefusalsAndWhoIsNext)
{
    Budget b;
    BodyBudget *budget = &b.budget;
    EXPECT_TRUE(take_room(budget, 0, 60));
    EXPECT_FALSE(take_room(budget, 1, 50)) << "more than is free";
    EXPECT_TRUE(take_room(budget, 2, 30)) << "a body that fits waits behind one that does not";
    EXPECT_FALSE(take_room(budget, 3, 20));
    EXPECT_EQ(budget->waiting, 2U);
    EXPECT_EQ(admit_next(budget), NO_TICKET);
    EXPECT_FALSE(take_room(budget, 1, 50)) << "a waiter asks again before its turn";

    give_room(budget, 30); // ticket 2 is done: kept for ticket 1, which still needs 50
    EXPECT_EQ(admit_next(budget), NO_TICKET) << "the room set aside went to a later waiter";
    EXPECT_FALSE(take_room(budget, 4, 30)) << "a newcomer took the room set aside";
    EXPECT_TRUE(take_room(budget, 5, 10)) << "room that is not set aside is free";

    give_room(budget, 60); // ticket 0 is done
    EXPECT_EQ(admit_next(budget), 1U) << "the first waiter is first";
    EXPECT_EQ(admit_next(budget), 3U) << "then the others that fit, in their order";
    EXPECT_EQ(admit_next(budget), NO_TICKET) << "ticket 4 does not fit beside them";
    EXPECT_TRUE(take_room(budget, 1, 50)) << "a granted waiter takes its room";
    EXPECT_TRUE(take_room(budget, 3, 20));
    EXPECT_EQ(budget->used, 80U);
    EXPECT_EQ(budget->waiting, 1U);
}

// A waiter that leaves loses its place, and the next becomes first with what was set aside;
// one that leaves after its grant gives the room back.
TEST(BodyBudget, LeavingGivesUpThePlaceOrTheRoom)
{
    Budget b;
    BodyBudget *budget = &b.budget;
    EXPECT_TRUE(take_room(budget, 0, 90));
    EXPECT_FALSE(take_room(budget, 1, 50));
    EXPECT_FALSE(take_room(budget, 2, 40));
    leave_budget(budget, 1);
    EXPECT_EQ(budget->waiting, 1U);
    give_room(budget, 90);
    EXPECT_EQ(admit_next(budget), 2U);
    EXPECT_EQ(budget->used, 40U);
    leave_budget(budget, 2);
    EXPECT_EQ(budget->used, 0U) << "a grant not taken was not given back";
    EXPECT_EQ(budget->waiting, 0U);
    EXPECT_TRUE(take_room(budget, 3, 100)) << "the whole budget is free again";
}

} // namespace
