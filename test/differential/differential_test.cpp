// Differential test: random CGI requests run through the gateway and checked against the model,
// in both modes: a CGI process per case, and one FastCGI responder that serves every case on a
// connection of its own (so the cases also show that one request leaves nothing to the next).
//
//   differential_test GATEWAY [--seed=S] [--cases=C] [--case=I] [gtest flags]
//
//   --seed=S   DIFFERENTIAL_SEED    seed of the run (default 1)
//   --cases=C  DIFFERENTIAL_CASES   cases 0 .. C-1 (default 3000 as CGI, 10000 as FastCGI;
//                                   300 under GATEWAY_TEST_LAUNCHER)
//   --case=I   DIFFERENTIAL_CASE    run only case I of seed S and print it in full (replay)
//
// A flag wins over its variable. Each case is drawn from (seed, index) alone, so both modes run
// the same cases. A failure prints its replay line. A long run, for example:
//   scripts/in-netns build/test/differential_test build/cgi-gateway --seed=$RANDOM --cases=200000
// or, within CTest's time-out of 300 s:
//   DIFFERENTIAL_SEED=9 DIFFERENTIAL_CASES=30000 ctest --test-dir build -R Differential
// The cases share the backend port of one private network, so they run one after the other.
#include "generator.h"
#include "model.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using differential::BackendAct;
using differential::Case;
using differential::Expected;
using differential::Outcome;

struct Settings {
    std::string program;
    std::string gateway;
    std::uint64_t seed = 1;
    std::optional<std::uint64_t> cases;
    std::optional<std::uint64_t> only;
};

Settings g_settings;

constexpr int MAX_REPORTED_FAILURES = 10;

bool parse_number(const char *text, std::uint64_t *value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// Flag `--name=` of argv, else the environment variable; exits on a malformed number.
void take_number(const std::vector<std::string> &flags, const char *flag, const char *variable,
                 std::optional<std::uint64_t> *into)
{
    const char *text = std::getenv(variable);
    const std::string prefix = std::string("--") + flag + "=";
    for (const std::string &word : flags) {
        if (word.compare(0, prefix.size(), prefix) == 0)
            text = word.c_str() + prefix.size();
    }
    if (text == nullptr)
        return;
    std::uint64_t value = 0;
    if (!parse_number(text, &value)) {
        std::fprintf(stderr, "%s: %s wants a decimal number, not \"%s\"\n",
                     g_settings.program.c_str(), flag, text);
        std::exit(2);
    }
    *into = value;
}

// The settings from the program's arguments: the gateway first, then the flags above.
void read_settings()
{
    g_settings.program = program_invocation_name;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    for (const std::string &word : gwtest::arguments()) {
        if (word.rfind("--", 0) != 0) {
            positional.push_back(word);
            continue;
        }
        if (word.rfind("--seed=", 0) != 0 && word.rfind("--cases=", 0) != 0 &&
            word.rfind("--case=", 0) != 0) {
            std::fprintf(stderr, "%s: unknown flag %s\n", g_settings.program.c_str(), word.c_str());
            std::exit(2);
        }
        flags.push_back(word);
    }
    if (positional.empty()) {
        std::fprintf(stderr, "usage: %s GATEWAY [--seed=S] [--cases=C] [--case=I]\n",
                     g_settings.program.c_str());
        std::exit(2);
    }
    g_settings.gateway = positional.front();
    std::optional<std::uint64_t> value;
    take_number(flags, "seed", "DIFFERENTIAL_SEED", &value);
    g_settings.seed = value.value_or(g_settings.seed);
    take_number(flags, "cases", "DIFFERENTIAL_CASES", &g_settings.cases);
    take_number(flags, "case", "DIFFERENTIAL_CASE", &g_settings.only);
}

// A responder is cheaper per case than a process, so more cases run through it by default; a
// launcher makes each run far slower.
std::uint64_t case_count(gwtest::Mode mode)
{
    if (g_settings.cases)
        return *g_settings.cases;
    if (!gwtest::launcher().empty())
        return 300;
    return mode == gwtest::Mode::cgi ? 3000 : 10000;
}

gwtest::PeerScript script_for(const Case &c)
{
    switch (c.backend) {
    case BackendAct::close_without_reply:
        return gwtest::acting(gwtest::Behaviour::close_without_reply);
    case BackendAct::reset_after_read:
        return gwtest::acting(gwtest::Behaviour::reset_after_read);
    case BackendAct::close_at_once:
        return gwtest::acting(gwtest::Behaviour::close_at_once);
    case BackendAct::reset_at_once:
        return gwtest::acting(gwtest::Behaviour::reset_at_once);
    default:
        return gwtest::replying(c.reply);
    }
}

// What differs between the expected and the actual bytes of `what`; empty when nothing does.
std::string compare_bytes(const char *what, const std::string &expected, const std::string &actual,
                          bool full)
{
    const std::string difference = gwtest::byte_difference(actual, expected, full);
    return difference.empty() ? "" : std::string(what) + ": " + difference;
}

// Runs one case, as a CGI process or on the responder when there is one; returns what differs
// from the model, empty when nothing does.
std::string run_case(const Case &c, const Expected &e, bool full,
                     gwtest::fcgi::Responder *responder)
{
    std::unique_ptr<gwtest::ScriptedPeer> peer;
    if (c.backend != BackendAct::no_listener)
        peer = std::make_unique<gwtest::ScriptedPeer>(script_for(c));
    gwtest::BodyDelivery delivery;
    delivery.bytes = c.body;
    delivery.piece = c.piece;
    delivery.pause = std::chrono::milliseconds(c.pause_ms);
    const gwtest::CgiResult r = responder != nullptr
                                    ? gwtest::run_on_responder(*responder, c.environment, delivery)
                                    : gwtest::run_cgi(g_settings.gateway, c.environment, delivery);
    const gwtest::PeerRecord record = peer ? peer->finish() : gwtest::PeerRecord{};

    std::string problems = r.protocol_problems;
    if (r.timed_out)
        problems += "the gateway did not end in time and was killed\n";
    else if (!r.exited)
        problems += "the gateway was ended by signal " + std::to_string(r.signal) + "\n";
    else if (r.launcher_error)
        problems += "the launcher reported an error:\n" + r.err + "\n";
    else if (r.exit_status != e.exit_status)
        problems += "exit status " + std::to_string(r.exit_status) + ", expected " +
                    std::to_string(e.exit_status) + "\n";
    if (r.body_written < e.body_read)
        problems += "the gateway took " + std::to_string(r.body_written) +
                    " body bytes from its input, expected at least " + std::to_string(e.body_read) +
                    "\n";
    problems += compare_bytes("stdout", e.out, r.out, full);
    if (gwtest::launcher().empty())
        problems += compare_bytes("stderr", "", r.err, full);
    if (peer) {
        const int connections = e.connects ? 1 : 0;
        if (record.connections != connections)
            problems += "backend connections: " + std::to_string(record.connections) +
                        ", expected " + std::to_string(connections) + "\n";
        problems += compare_bytes("backend received", e.backend_reads ? e.backend_bytes : "",
                                  record.received, full);
        if (e.backend_reads && !record.saw_eof)
            problems += "the backend saw no end of the request stream\n";
    }
    return problems;
}

std::string replay_line(std::uint64_t index, gwtest::Mode mode)
{
    return "scripts/in-netns " + g_settings.program + " " + g_settings.gateway +
           " --seed=" + std::to_string(g_settings.seed) + " --case=" + std::to_string(index) +
           " --gtest_filter='*RandomRequests*/" + gwtest::mode_name(mode) + "'";
}

// The oracle itself, on the documented examples, so that a fault of the model is not taken
// for one of the gateway (or hides one).
TEST(DifferentialModel, AgreesWithTheDocumentedExamples)
{
    struct LengthRow {
        std::string text;
        bool range_error;
        bool negative;
        std::uint64_t magnitude;
    };
    const std::vector<LengthRow> lengths = {
        {" 7", false, false, 7},
        {"+7", false, false, 7},
        {"12abc", false, false, 12},
        {"\t\n\v\f\r 5", false, false, 5},
        {"abc", false, false, 0},
        {"", false, false, 0},
        {"+-5", false, false, 0},
        {"\xa0"
         "5",
         false, false, 0},
        {"-3", false, true, 3},
        {"99999999999999999999", true, false, 0},
        {"9223372036854775807", false, false, 9223372036854775807ULL},
        {"9223372036854775808", true, false, 0},
        {"-9223372036854775808", false, true, 9223372036854775808ULL},
        {"-9223372036854775809", true, true, 0},
        {"0000000000000000000000000012", false, false, 12},
    };
    for (const LengthRow &row : lengths) {
        const differential::DeclaredLength got = differential::parse_declared_length(row.text);
        EXPECT_EQ(got.range_error, row.range_error) << gwtest::escaped(row.text);
        EXPECT_EQ(got.negative, row.negative) << gwtest::escaped(row.text);
        EXPECT_EQ(got.magnitude, row.magnitude) << gwtest::escaped(row.text);
    }

    struct BodyRow {
        std::string length;
        std::string body;
        std::string sent;
    };
    const std::vector<BodyRow> bodies = {
        {"19", "name=hello+world%21", std::string("hello+world%21\0", 15)},
        {"7", "a=b&c=d", std::string("b&c=d\0", 6)},
        {"7", "novalue", std::string("novalue\0", 8)},
        {"1", "=", std::string(1, '\0')},
        {"10", "a=b", "b" + std::string(8, '\0')},
        {"5", std::string("a\0b=c", 5), std::string("a\0b=c\0", 6)},
        {"3", "x=yz=w", std::string("y\0", 2)},
    };
    for (const BodyRow &row : bodies) {
        Case c;
        c.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + row.length};
        c.body = row.body;
        c.reply = "ok";
        EXPECT_EQ(differential::expect(c).backend_bytes, row.sent) << row.body;
    }

    struct ReplyRow {
        std::string reply;
        std::string out;
    };
    const std::string head = "Content-Type: text/plain\r\n";
    const std::string filler(8189, 'a');
    const std::vector<ReplyRow> replies = {
        {"see http", head + "Status: 301 Moved Permanently\r\nLocation: see http\r\n\r\n"},
        {"http:/x\r\n", head + "Status: 301 Moved Permanently\r\nLocation: http:/x\r\n\r\n"},
        {"HTTP/1.0", head + "Status: 200 OK\r\n\r\nHTTP/1.0"},
        {std::string("\0http", 5), head + "Status: 200 OK\r\n\r\n"},
        {filler + "http", head + "Status: 200 OK\r\n\r\n" + filler + "htt"},
        {"", head + "Status: 500 Internal Server Error\r\n\r\n500 Internal Server Error\n"},
    };
    for (const ReplyRow &row : replies) {
        Case c;
        c.environment = {"CONTENT_LENGTH=1", "REQUEST_METHOD=POST"};
        c.body = "x";
        c.reply = row.reply;
        EXPECT_EQ(differential::expect(c).out, row.out) << gwtest::escaped(row.reply, 80);
    }

    Case not_post;
    not_post.environment = {"REQUEST_METHOD=POST "};
    EXPECT_EQ(differential::expect(not_post).outcome, Outcome::method_405);
    Case refused;
    refused.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH= +9223372036854775807x"};
    EXPECT_EQ(differential::expect(refused).outcome, Outcome::buffer_refused_500);
}

class Differential : public testing::TestWithParam<gwtest::Mode>
{
};

TEST_P(Differential, RandomRequestsMatchTheModel)
{
    read_settings();
    const gwtest::Mode mode = GetParam();
    std::optional<gwtest::fcgi::Responder> responder;
    if (mode == gwtest::Mode::fastcgi) {
        std::vector<std::string> words = gwtest::launcher();
        words.push_back(g_settings.gateway);
        responder.emplace(words);
    }
    std::uint64_t first = 0;
    std::uint64_t end = case_count(mode);
    const bool replay = g_settings.only.has_value();
    if (replay) {
        first = *g_settings.only;
        end = first + 1;
    }
    std::array<std::uint64_t, differential::OUTCOME_COUNT> counts{};
    std::uint64_t in_pieces = 0;
    int failures = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t index = first; index < end; ++index) {
        const Case c = differential::generate(g_settings.seed, index);
        Expected e = differential::expect(c);
        // A responder's body budget refuses such a body before it connects.
        if (mode == gwtest::Mode::fastcgi && e.outcome == Outcome::buffer_refused_500) {
            e.connects = false;
            e.backend_reads = false;
        }
        if (replay)
            std::printf("case %llu of seed %llu:\n%s", static_cast<unsigned long long>(index),
                        static_cast<unsigned long long>(g_settings.seed),
                        differential::describe(c, true).c_str());
        ++counts[static_cast<std::size_t>(e.outcome)];
        in_pieces += c.piece != 0 ? 1 : 0;
        const std::string problems = run_case(c, e, replay, responder ? &*responder : nullptr);
        if (problems.empty())
            continue;
        ADD_FAILURE() << "seed " << g_settings.seed << ", case " << index << " (expected "
                      << differential::outcome_name(e.outcome) << ")\n"
                      << (replay ? "" : differential::describe(c, false)) << problems
                      << "replay: " << replay_line(index, mode);
        if (++failures == MAX_REPORTED_FAILURES) {
            ADD_FAILURE() << "stopped after " << failures << " failing cases, at case " << index;
            return;
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    std::printf("%s: seed %llu, %llu cases in %.1f s, %llu with the body in pieces:",
                gwtest::mode_name(mode), static_cast<unsigned long long>(g_settings.seed),
                static_cast<unsigned long long>(end - first), seconds.count(),
                static_cast<unsigned long long>(in_pieces));
    for (int i = 0; i < differential::OUTCOME_COUNT; ++i)
        std::printf(" %s %llu;", differential::outcome_name(static_cast<Outcome>(i)),
                    static_cast<unsigned long long>(counts[static_cast<std::size_t>(i)]));
    std::printf("\n");
    // A generator that stopped reaching a branch would pass silently without this.
    if (!replay && end - first >= 1000) {
        for (int i = 0; i < differential::OUTCOME_COUNT; ++i)
            EXPECT_GT(counts[static_cast<std::size_t>(i)], 0U)
                << "no case led to " << differential::outcome_name(static_cast<Outcome>(i));
        EXPECT_GT(in_pieces, 0U);
    }
    if (responder) {
        const gwtest::fcgi::Responder::Ended ended = responder->stop();
        EXPECT_TRUE(ended.exited && ended.exit_status == 0)
            << "after SIGTERM the responder ended with status " << ended.exit_status << ", signal "
            << ended.signal << (ended.killed ? " (killed)" : "");
        EXPECT_EQ(ended.out, "") << "the responder wrote on its standard output";
    }
}

std::string mode_case_name(const testing::TestParamInfo<gwtest::Mode> &mode)
{
    return gwtest::mode_name(mode.param);
}

INSTANTIATE_TEST_SUITE_P(Modes, Differential,
                         testing::Values(gwtest::Mode::cgi, gwtest::Mode::fastcgi), mode_case_name);

} // namespace
