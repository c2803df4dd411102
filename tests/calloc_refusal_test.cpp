// The refused-buffer paths, run on a build of the gateway whose calloc can be told to refuse.
#include "gateway_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

std::string g_gateway;

constexpr const char E500[] =
    "Content-Type: text/plain\r\nStatus: 500 Internal Server Error\r\n\r\n"
    "500 Internal Server Error\n";

struct Refusal {
    gwtest::CgiResult result;
    gwtest::BackendRecord backend;
};

Refusal run_refusing(const char *which, const std::string &body)
{
    gwtest::ScriptedBackend backend(gwtest::replying("ok"));
    std::vector<std::string> env = {"REQUEST_METHOD=POST",
                                    "CONTENT_LENGTH=" + std::to_string(body.size())};
    if (which != nullptr)
        env.push_back("GATEWAY_TEST_REFUSE_CALLOC="s + which);
    Refusal refusal;
    gwtest::BodyDelivery delivery;
    delivery.bytes = body;
    refusal.result = gwtest::run_cgi(g_gateway, env, delivery);
    refusal.backend = backend.finish();
    return refusal;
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
    const Refusal r = run_refusing(nullptr, "a=b");
    expect_clean_end(r.result, 0);
    EXPECT_EQ(r.result.out, "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\nok");
    EXPECT_EQ(r.backend.received, "b\0"s);
}

// A body larger than the pipe shows that it was read and dropped before the exit.
TEST(CallocRefusal, BodyBufferRefusedConsumesBodyAndSendsNothing)
{
    const std::string body = "v=" + std::string(300000, 'x');
    const Refusal r = run_refusing("1", body);
    expect_clean_end(r.result, 1);
    EXPECT_EQ(r.result.out, E500);
    EXPECT_EQ(r.result.body_written, body.size());
    EXPECT_FALSE(r.result.body_pipe_broken);
    EXPECT_EQ(r.backend.connections, 1);
    EXPECT_EQ(r.backend.received, "");
    EXPECT_TRUE(r.backend.saw_eof);
}

TEST(CallocRefusal, ReplyBufferRefusedAfterFullRequest)
{
    const Refusal r = run_refusing("2", "name=value");
    expect_clean_end(r.result, 1);
    EXPECT_EQ(r.result.out, E500);
    EXPECT_EQ(r.backend.connections, 1);
    EXPECT_EQ(r.backend.received, "value\0"s);
    EXPECT_TRUE(r.backend.saw_eof);
}

} // namespace

int main(int argc, char **argv)
{
    return gwtest::run_tests_in_private_network(argc, argv, &g_gateway);
}
