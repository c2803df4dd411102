// The refused-buffer paths, run on a build of the gateway whose calloc can be told to refuse.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

gwtest::Exchange run_refusing(const char *which, const std::string &body)
{
    std::vector<std::string> env = gwtest::post(std::to_string(body.size()));
    if (which != nullptr)
        env.push_back("GATEWAY_TEST_REFUSE_CALLOC="s + which);
    return gwtest::run_against(gwtest::argument(0, "the gateway"), env, body,
                               gwtest::replying("ok"));
}

void expect_clean_end(const gwtest::CgiResult &result, int status)
{
    ASSERT_FALSE(result.timed_out);
    ASSERT_TRUE(result.exited) << "killed by signal " << result.signal;
    EXPECT_FALSE(result.launcher_error) << result.err;
    EXPECT_EQ(result.exit_status, status);
    if (gwtest::launcher().empty()) {
        EXPECT_EQ(result.err, "");
    }
}

// Without a refusal the seam build answers like the product, so the cases below test the product.
TEST(CallocRefusal, NoRefusalServesThePage)
{
    const gwtest::Exchange r = run_refusing(nullptr, "a=b");
    expect_clean_end(r.result, 0);
    EXPECT_EQ(r.result.out, gwtest::page("ok"));
    EXPECT_EQ(r.peer.received, "b\0"s);
}

// A body larger than the pipe shows that it was read and dropped before the exit.
TEST(CallocRefusal, BodyBufferRefusedConsumesBodyAndSendsNothing)
{
    const std::string body = "v=" + std::string(300000, 'x');
    const gwtest::Exchange r = run_refusing("1", body);
    expect_clean_end(r.result, 1);
    EXPECT_EQ(r.result.out, gwtest::e500());
    EXPECT_EQ(r.result.body_written, body.size());
    EXPECT_FALSE(r.result.body_pipe_broken);
    EXPECT_EQ(r.peer.connections, 1);
    EXPECT_EQ(r.peer.received, "");
    EXPECT_TRUE(r.peer.saw_eof);
}

TEST(CallocRefusal, ReplyBufferRefusedAfterFullRequest)
{
    const gwtest::Exchange r = run_refusing("2", "name=value");
    expect_clean_end(r.result, 1);
    EXPECT_EQ(r.result.out, gwtest::e500());
    EXPECT_EQ(r.peer.connections, 1);
    EXPECT_EQ(r.peer.received, "value\0"s);
    EXPECT_TRUE(r.peer.saw_eof);
}

} // namespace
