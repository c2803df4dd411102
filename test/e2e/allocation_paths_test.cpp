// Allocator paths of the shipped (sandboxed) gateway: each must finish without a killed call.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

struct AllocationCase {
    const char *name;
    std::string length;    // CONTENT_LENGTH
    std::size_t body_size; // bytes offered on stdin: "k=" then letters
    bool answered;         // a 200 page with the backend's reply, else the fatal 500
};

// 125000 bytes grow the heap with brk and free() trims it again; 64 MiB are mapped by calloc
// and unmapped by free(); 1 TiB is refused by mmap, then brk, then mmap again.
const AllocationCase CASES[] = {
    {"heap_grown_and_trimmed", "125000", 125000, true},
    {"body_of_64_mib_mapped_and_unmapped", "67108864", 67108864, true},
    {"terabyte_refused_by_the_kernel", "1099511627776", 100, false},
};

std::string param_name(const testing::TestParamInfo<AllocationCase> &row)
{
    return row.param.name;
}

class AllocationPath : public testing::TestWithParam<AllocationCase>
{
};

TEST_P(AllocationPath, RunsUnderTheFilter)
{
    const AllocationCase &c = GetParam();
    const gwtest::Exchange run =
        gwtest::run_against(gwtest::argument(0, "the gateway"), gwtest::post(c.length),
                            "k=" + std::string(c.body_size - 2, 'a'), gwtest::replying("stored"));
    const gwtest::CgiResult &result = run.result;
    const gwtest::PeerRecord &record = run.peer;

    ASSERT_FALSE(result.timed_out);
    ASSERT_TRUE(result.exited) << "killed by signal " << result.signal
                               << (result.signal == SIGSYS ? " (a call outside the list)" : "");
    if (c.answered) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, gwtest::page("stored"));
        // The value after "k=" and the terminating zero byte.
        EXPECT_EQ(record.received, std::string(c.body_size - 2, 'a') + std::string(1, '\0'));
    } else {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, gwtest::e500());
        EXPECT_TRUE(record.received.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Allocator, AllocationPath, testing::ValuesIn(CASES), param_name);

} // namespace
