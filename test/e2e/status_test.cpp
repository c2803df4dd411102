// The responder's own answers and its journal: the status page's figures after a known mix of
// requests, the status and the ping while the budget is full and the backend hangs, the two
// marks only a server's configuration can set, and the backend-failure lines on standard error.
// GATEWAY_WORKERS is passed on from the test's environment, so the same cases run over workers.
#include "build_config.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fcgi = gwtest::fcgi;
using fcgi::Until;
using gwtest::at_once;
using gwtest::echoed;
using gwtest::expect_answer;
using gwtest::launched;
using gwtest::ParallelPeer;
using gwtest::post_request;
using gwtest::send_value;
using gwtest::whole;
using gwtest::within;
using std::chrono::milliseconds;
using Figures = std::map<std::string, std::uint64_t>;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

// The environment the responders start with: the test's own GATEWAY_WORKERS, if any.
std::vector<std::string> responder_environment()
{
    const char *workers = std::getenv("GATEWAY_WORKERS");
    if (workers == nullptr)
        return {};
    return {std::string("GATEWAY_WORKERS=") + workers};
}

unsigned workers()
{
    const char *workers = std::getenv("GATEWAY_WORKERS");
    return workers == nullptr ? 1 : static_cast<unsigned>(std::atoi(workers));
}

fcgi::Responder start(std::vector<std::string> words = {})
{
    if (words.empty()) {
        words = gwtest::launcher();
        words.push_back(gateway());
    }
    return fcgi::Responder(words, responder_environment());
}

// A GET as a server's status location (`mark` GATEWAY_STATUS) or ping location sends it.
fcgi::Request marked(const std::string &mark, const std::string &value, std::uint16_t id = 1,
                     bool keep_conn = false)
{
    fcgi::Request request;
    request.id = id;
    request.keep_conn = keep_conn;
    request.params = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/status"}, {mark, value}};
    return request;
}

const std::string FIGURES_HEAD = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n";
const std::string PONG = FIGURES_HEAD + "pong";

// The figures of a page, by name and labels; a line not of the exposition format fails.
Figures parse_figures(const std::string &out)
{
    Figures figures;
    EXPECT_EQ(out.substr(0, FIGURES_HEAD.size()), FIGURES_HEAD);
    std::istringstream lines(out.substr(FIGURES_HEAD.size()));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP cgi_gateway_", 0) == 0 || line.rfind("# TYPE cgi_gateway_", 0) == 0)
            continue;
        const std::size_t space = line.rfind(' ');
        EXPECT_EQ(line.rfind("cgi_gateway_", 0), 0U) << line;
        if (space == std::string::npos)
            continue;
        figures[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }
    return figures;
}

// The figures as a status location reads them. A ping goes first on the same kept connection,
// so that the loop has taken the connection in and waited once before the status comes.
Figures read_figures(fcgi::Responder &responder, milliseconds limit = milliseconds(0))
{
    fcgi::Connection c(responder.connect_fd());
    const fcgi::Reply pong =
        c.exchange(whole(marked("GATEWAY_PING", "1", 1, true), ""), Until::end_request, 1, limit);
    EXPECT_EQ(pong.out, PONG);
    const fcgi::Reply page =
        c.exchange(whole(marked("GATEWAY_STATUS", "1", 2, true), ""), Until::end_request, 2, limit);
    EXPECT_TRUE(page.ended) << "no status page in time";
    EXPECT_EQ(page.app_status, 0U);
    return parse_figures(page.out);
}

std::string difference(const Figures &got, const Figures &want)
{
    std::string text;
    for (const auto &[name, value] : want) {
        const auto it = got.find(name);
        if (it == got.end())
            text += name + " missing\n";
        else if (it->second != value)
            text +=
                name + " " + std::to_string(it->second) + ", not " + std::to_string(value) + "\n";
    }
    for (const auto &[name, value] : got) {
        if (want.find(name) == want.end())
            text += name + " " + std::to_string(value) + " unexpected\n";
    }
    return text;
}

std::string status(const char *code)
{
    return std::string("cgi_gateway_requests_total{status=\"") + code + "\"}";
}

std::string cause(const char *name)
{
    return std::string("cgi_gateway_failures_total{cause=\"") + name + "\"}";
}

// n POSTs of "v=x" answered as `out` with `app`, each on a connection of its own.
void post(fcgi::Responder &responder, int n, const std::string &out, std::uint32_t app)
{
    for (int i = 0; i < n; ++i) {
        fcgi::Connection c(responder.connect_fd());
        expect_answer(c.exchange(whole(post_request(3), "v=x"), Until::close), out, app);
    }
}

// One request with these CGI variables and no body, answered as `out` with `app`.
void ask(fcgi::Responder &responder, const std::vector<std::string> &environment,
         const std::string &out, std::uint32_t app = 1)
{
    const gwtest::CgiResult result = gwtest::run_on_responder(responder, environment, {});
    EXPECT_EQ(result.protocol_problems, "");
    EXPECT_TRUE(gwtest::same_bytes(result.out, out));
    EXPECT_EQ(result.exit_status, static_cast<int>(app));
}

// Every answer kind, every cause of a 500, aborts and an FCGI_OVERLOADED, then the figures:
// each is exact, and reading them counts nothing.
TEST(Status, EveryFigureIsExactAfterAKnownMix)
{
    const auto started = static_cast<std::uint64_t>(std::time(nullptr));
    // 48 descriptors: a table of 20 requests, for the refusal below.
    fcgi::Responder responder = start({"prlimit", "--nofile=48:48", gateway()});
    {
        ParallelPeer peer(milliseconds(0));
        for (const char *value : {"one", "two", "three"}) {
            fcgi::Connection c(responder.connect_fd());
            const std::string body = std::string("v=") + value;
            expect_answer(c.exchange(whole(post_request(body.size()), body), Until::close),
                          echoed(value));
        }
        fcgi::Connection moved(responder.connect_fd());
        const std::string url = "http://example.org/";
        expect_answer(moved.exchange(whole(post_request(url.size() + 2), "v=" + url), Until::close),
                      gwtest::redirect(ParallelPeer::answer_to(url)));
        peer.finish();
    }
    ask(responder, {"REQUEST_METHOD=POST"}, gwtest::e400());
    ask(responder, {"REQUEST_METHOD=POST", "CONTENT_LENGTH=x"}, gwtest::e400());
    for (int i = 0; i < 3; ++i)
        ask(responder, {"REQUEST_METHOD=GET"}, gwtest::e405());
    ask(responder, {"REQUEST_METHOD=HEAD"},
        "Content-Type: text/plain\r\nStatus: 405 Method Not Allowed\r\n\r\n");
    // The 500s: nothing listening, a reset, closes without a reply, a body past the budget.
    post(responder, 1, gwtest::e500(), 1);
    {
        gwtest::ScriptedPeer peer(gwtest::acting(gwtest::Behaviour::reset_after_read));
        post(responder, 2, gwtest::e500(), 0);
        peer.finish();
    }
    {
        // A reset that cuts the send of a large body short, before the receive.
        gwtest::ScriptedPeer peer(gwtest::acting(gwtest::Behaviour::reset_at_once));
        const std::string large = "v=" + std::string(std::size_t{4} << 20, 'l');
        fcgi::Connection c(responder.connect_fd());
        expect_answer(c.exchange(whole(post_request(large.size()), large), Until::close),
                      gwtest::e500());
        peer.finish();
    }
    {
        gwtest::ScriptedPeer peer(gwtest::acting(gwtest::Behaviour::close_without_reply));
        post(responder, 3, gwtest::e500(), 0);
        peer.finish();
    }
    const std::string huge(gwtest::body_memory_cap() + 1, 'h');
    fcgi::Connection big(responder.connect_fd());
    expect_answer(big.exchange(whole(post_request(huge.size()), huge), Until::close, 1,
                               milliseconds(launched() ? 300000 : 60000)),
                  gwtest::e500(), 1);
    // Given up: an abort, a connection gone amid the parameters, and the twenty requests of a
    // full table, whose connection goes after one more BEGIN was refused.
    fcgi::Connection aborting(responder.connect_fd());
    const fcgi::Reply aborted = aborting.exchange(
        fcgi::request_head(post_request(5, 1, true)) + fcgi::abort_request(1), Until::end_request);
    EXPECT_TRUE(aborted.ended);
    EXPECT_EQ(aborted.app_status, 1U);
    {
        fcgi::Connection cut(responder.connect_fd());
        cut.exchange(fcgi::begin_request(1) + fcgi::record(fcgi::PARAMS, 1, "\x0e"), Until::sent);
    }
    // The cut connection's request must have left the table before the table is filled.
    EXPECT_TRUE(within(at_once(), [&] {
        return read_figures(responder)["cgi_gateway_aborted_total"] == 2;
    })) << "the cut connection's request was not given up";
    {
        fcgi::Connection full(responder.connect_fd());
        std::string heads;
        for (std::uint16_t id = 1; id <= 20; ++id)
            heads += fcgi::request_head(post_request(5, id, true));
        full.exchange(heads, Until::sent);
        const fcgi::Reply refused =
            full.exchange(fcgi::request_head(post_request(5, 21, true)), Until::end_request, 21);
        EXPECT_EQ(refused.protocol_status, fcgi::OVERLOADED);
    }
    aborting.close();

    const Figures want = {
        {status("200"), 3},
        {status("301"), 1},
        {status("400"), 2},
        {status("405"), 4},
        {status("500"), 8},
        {cause("unreachable"), 1},
        {cause("reset"), 3},
        {cause("no_reply"), 3},
        {cause("no_memory"), 1},
        {"cgi_gateway_aborted_total", 22},
        {"cgi_gateway_overloaded_total", 1},
        {"cgi_gateway_connections", 1},
        {"cgi_gateway_requests", 0},
        {"cgi_gateway_body_bytes", 0},
        {"cgi_gateway_waiting_for_room", 0},
        {"cgi_gateway_workers_running", workers()},
        {"cgi_gateway_workers_restarted_total", 0},
        {std::string("cgi_gateway_info{version=\"") + GATEWAY_VERSION + "\"}", 1},
    };
    // The connections that went close on the responder's side in their own time.
    Figures got;
    std::uint64_t start_time = 0;
    const bool exact = within(at_once(), [&] {
        got = read_figures(responder);
        start_time = got["cgi_gateway_start_time_seconds"];
        got.erase("cgi_gateway_start_time_seconds");
        return got == want;
    });
    EXPECT_TRUE(exact) << difference(got, want);
    EXPECT_GE(start_time, started);
    EXPECT_LE(start_time, static_cast<std::uint64_t>(std::time(nullptr)));
    gwtest::expect_clean_stop(responder);
}

// With the budget full of bodies still on their way in, one more body waiting for room and a
// request whose backend never answers, a status request and a ping are answered at once, and the
// figures show the load.
TEST(Status, AnsweredAtOnceWhileTheBudgetIsFullAndTheBackendHangs)
{
    const std::size_t cap = gwtest::body_memory_cap();
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = start();
    std::vector<std::unique_ptr<fcgi::Connection>> held;
    held.push_back(send_value(responder, "hang"));
    ASSERT_TRUE(within(milliseconds(launched() ? 300000 : 60000), [&] {
        return peer.holding() == 1;
    })) << "the request did not reach the backend";
    // Each of four bodies holds its room while half of it has come; a fifth, of which a little
    // has come, waits for room.
    for (int i = 0; i < 5; ++i) {
        auto c = std::make_unique<fcgi::Connection>(responder.connect_fd());
        const std::string body = "v=" + std::string(cap / 4 - 2, 'h');
        const std::string bytes = whole(post_request(body.size()), body);
        c->exchange(bytes.substr(0, i < 4 ? bytes.size() / 2 : 4096), Until::sent);
        held.push_back(std::move(c));
    }
    const auto started = std::chrono::steady_clock::now();
    Figures figures = read_figures(responder, at_once());
    EXPECT_LE(std::chrono::steady_clock::now() - started, at_once());
    if (workers() == 1) {
        // The bodies' records may still be on their way in when the first page is framed.
        EXPECT_TRUE(within(at_once(), [&] {
            figures = read_figures(responder, at_once());
            return figures.at("cgi_gateway_waiting_for_room") == 1;
        })) << "no body waits for room";
        EXPECT_EQ(figures.at("cgi_gateway_body_bytes"), 4 * (cap / 4));
        EXPECT_EQ(figures.at("cgi_gateway_requests"), 6U);
        EXPECT_EQ(figures.at("cgi_gateway_connections"), 7U);
    }
    held.clear();
    peer.finish();
    gwtest::expect_clean_stop(responder);
}

struct MarkRow {
    const char *what;
    fcgi::Pairs params;
    std::string out;
    std::uint32_t app;
};

const MarkRow MARKS[] = {
    {"ping", {{"GATEWAY_PING", "1"}, {"REQUEST_METHOD", "GET"}}, PONG, 0},
    {"ping_without_a_method", {{"GATEWAY_PING", "yes"}}, PONG, 0},
    {"ping_of_a_post_drops_its_body",
     {{"GATEWAY_PING", "1"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}},
     PONG,
     0},
    {"a_heads_ping_has_no_body",
     {{"GATEWAY_PING", "1"}, {"REQUEST_METHOD", "HEAD"}},
     FIGURES_HEAD,
     0},
    {"a_heads_status_has_no_body",
     {{"GATEWAY_STATUS", "1"}, {"REQUEST_METHOD", "HEAD"}},
     FIGURES_HEAD,
     0},
    {"an_empty_mark_is_none",
     {{"GATEWAY_STATUS", ""}, {"REQUEST_METHOD", "GET"}},
     gwtest::e405(),
     1},
    {"a_clients_header_is_none",
     {{"HTTP_GATEWAY_STATUS", "1"}, {"HTTP_GATEWAY_PING", "1"}, {"REQUEST_METHOD", "GET"}},
     gwtest::e405(),
     1},
};

class Marks : public testing::TestWithParam<MarkRow>
{
};

// The answer goes only once the server has ended STDIN (a server drops a page sent before it),
// a body is dropped, no backend is asked (none listens here), and only a non-empty parameter of
// the server's own marks the request.
TEST_P(Marks, AnsweredOnceTheInputHasEnded)
{
    const MarkRow &row = GetParam();
    fcgi::Responder responder = start();
    fcgi::Request request;
    request.params = row.params;
    fcgi::Connection c(responder.connect_fd());
    const fcgi::Reply early = c.exchange(fcgi::request_head(request), Until::record, 1,
                                         milliseconds(launched() ? 2000 : 300));
    EXPECT_TRUE(early.records.empty()) << "an answer before the end of STDIN";
    const fcgi::Reply reply = c.exchange(fcgi::request_body(request, "a=b"), Until::close);
    expect_answer(reply, row.out, row.app);
    gwtest::expect_clean_stop(responder);
}

INSTANTIATE_TEST_SUITE_P(Status, Marks, testing::ValuesIn(MARKS),
                         [](const testing::TestParamInfo<MarkRow> &row) {
                             return std::string(row.param.what);
                         });

std::string backend()
{
    const std::string &address = gwtest::backend_address();
    const bool v6 = address.find(':') != std::string::npos;
    return "backend " + (v6 ? "[" + address + "]" : address) + ":" +
           std::to_string(gwtest::backend_port()) + ": ";
}

// A backend that refuses: many 500s give one line at the first, none per request, and the
// totals at the stop.
TEST(Journal, ManyRefusalsGiveOneLineAndTheTotalsAtTheStop)
{
    fcgi::Responder responder = start();
    post(responder, 30, gwtest::e500(), 1);
    const fcgi::Responder::Ended ended = responder.stop();
    EXPECT_EQ(ended.exit_status, 0);
    if (!launched()) {
        EXPECT_EQ(ended.err, backend() + "1 connection refused in the last 10 s\n" +
                                 "stopping; since the start: " + backend() +
                                 "30 connections refused, 0 connections reset, 0 connections "
                                 "closed without a reply; 0 request bodies refused memory\n");
    }
}

// All well: answers, refusals of the server's mistakes, a status and a ping, and not a line.
TEST(Journal, ACleanRunWritesNothing)
{
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = start();
    for (const char *value : {"one", "two"})
        send_value(responder, value)->exchange("", Until::close);
    ask(responder, {"REQUEST_METHOD=GET"}, gwtest::e405());
    ask(responder, {"REQUEST_METHOD=POST"}, gwtest::e400());
    read_figures(responder);
    peer.finish();
    const fcgi::Responder::Ended ended = responder.stop();
    EXPECT_EQ(ended.exit_status, 0);
    if (!launched()) {
        EXPECT_EQ(ended.err, "");
    }
}

} // namespace
