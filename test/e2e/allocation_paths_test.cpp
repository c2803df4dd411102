// Allocator paths of the shipped (sandboxed) gateway: each must finish without a killed call.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <tuple>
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

// The allocator's settings come from the environment, which fcgiwrap, for one, passes on whole:
// none of them may make the filter kill a request that is otherwise served. Each setting runs
// with a body on the heap, one at the mapping threshold, and larger ones.
struct Tuning {
    const char *name;
    const char *variable; // NAME=value added to the CGI environment
};

const Tuning TUNINGS[] = {
    {"defaults", "GATEWAY_TEST=none"},
    {"hugetlb_madvise", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
    {"hugetlb_pages", "GLIBC_TUNABLES=glibc.malloc.hugetlb=2"},
    {"hugetlb_without_mmap", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_max=0"},
    {"mmap_everything", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096"},
    {"mmap_nothing", "GLIBC_TUNABLES=glibc.malloc.mmap_max=0"},
    {"mmap_threshold_high", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432"},
    {"trim_always", "GLIBC_TUNABLES=glibc.malloc.trim_threshold=0"},
    {"top_pad_none", "GLIBC_TUNABLES=glibc.malloc.top_pad=0"},
    {"top_pad_large", "GLIBC_TUNABLES=glibc.malloc.top_pad=67108864"},
    {"perturb", "GLIBC_TUNABLES=glibc.malloc.perturb=85"},
    {"no_tcache", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"},
    {"no_fastbins", "GLIBC_TUNABLES=glibc.malloc.mxfast=0"},
    {"one_arena", "GLIBC_TUNABLES=glibc.malloc.arena_max=1"},
    {"check", "GLIBC_TUNABLES=glibc.malloc.check=3"},
    {"no_rseq", "GLIBC_TUNABLES=glibc.pthread.rseq=0"},
    {"legacy_mmap_threshold", "MALLOC_MMAP_THRESHOLD_=4096"},
    {"legacy_top_pad", "MALLOC_TOP_PAD_=0"},
    {"legacy_perturb", "MALLOC_PERTURB_=85"},
    {"legacy_check", "MALLOC_CHECK_=3"},
};

const std::size_t BODY_SIZES[] = {100, 200000, 2097152, 16777216};

class TunedAllocator : public testing::TestWithParam<std::tuple<Tuning, std::size_t>>
{
};

TEST_P(TunedAllocator, ServesTheRequestUnderTheFilter)
{
    const auto &[tuning, size] = GetParam();
    std::vector<std::string> env = gwtest::post(std::to_string(size));
    env.emplace_back(tuning.variable);
    const std::string value(size - 2, 'a');
    const gwtest::Exchange run = gwtest::run_against(gwtest::argument(0, "the gateway"), env,
                                                     "k=" + value, gwtest::replying("stored"));
    ASSERT_FALSE(run.result.timed_out);
    ASSERT_TRUE(run.result.exited)
        << "killed by signal " << run.result.signal
        << (run.result.signal == SIGSYS ? " (a call outside the list)" : "");
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out, gwtest::page("stored"));
    EXPECT_TRUE(run.peer.received == value + std::string(1, '\0'))
        << "the value was not relayed whole";
}

INSTANTIATE_TEST_SUITE_P(Tunables, TunedAllocator,
                         testing::Combine(testing::ValuesIn(TUNINGS),
                                          testing::ValuesIn(BODY_SIZES)),
                         [](const testing::TestParamInfo<std::tuple<Tuning, std::size_t>> &row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::to_string(std::get<1>(row.param));
                         });

} // namespace
