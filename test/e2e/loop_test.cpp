// The responder's loop under what its surroundings do to it: a descriptor shortage that ends,
// a listening socket shut down by another holder, connections that leave cut records behind,
// the signals an administrator sends, and pages of every kind that never reach descriptors 1
// or 2.
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fcgi = gwtest::fcgi;
using fcgi::Until;
using gwtest::at_once;
using gwtest::echoed;
using gwtest::expect_answer;
using gwtest::expect_clean_stop;
using gwtest::launched;
using gwtest::page;
using gwtest::ParallelPeer;
using gwtest::post_request;
using gwtest::send_value;
using gwtest::whole;
using gwtest::within;
using std::chrono::milliseconds;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

// One request answered on a new connection.
void expect_served(fcgi::Responder &responder, const std::string &value)
{
    auto c = send_value(responder, value);
    expect_answer(c->exchange("", Until::close, 1, at_once()), echoed(value));
}

// A field of /proc/PID/status as a number, or -1.
long status_field(pid_t pid, const std::string &name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == name + ":") {
            long value = -1;
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

// The lowest descriptor number the process has free.
int lowest_free_descriptor(pid_t pid)
{
    std::set<int> open;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent *entry = readdir(d)) {
            if (entry->d_name[0] != '.')
                open.insert(std::atoi(entry->d_name));
        }
        closedir(d);
    }
    int fd = 0;
    while (open.count(fd) != 0)
        ++fd;
    return fd;
}

// The soft descriptor limit of another process set to `soft`; the old one is returned.
rlimit set_soft_limit(pid_t pid, rlim_t soft)
{
    rlimit old{};
    EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit lowered = old;
    lowered.rlim_cur = soft;
    EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    return old;
}

// Out of descriptors, the responder cannot take a connection; once the shortage ends, the
// connection that waited is taken and answered though nothing of its own closed meanwhile.
TEST(Accept, TheDescriptorShortageEnds)
{
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    // The first answer shows that start-up, which raises the soft limit, is over.
    expect_served(responder, "before");
    const pid_t pid = responder.pid();
    const rlimit old = set_soft_limit(pid, static_cast<rlim_t>(lowest_free_descriptor(pid)));
    const long wakes = status_field(pid, "voluntary_ctxt_switches");
    auto c = send_value(responder, "short");
    // The responder woke for the connection, failed to take it and went back to waiting.
    EXPECT_TRUE(within(at_once(), [&] {
        return status_field(pid, "voluntary_ctxt_switches") > wakes;
    })) << "the responder never woke for the connection";
    gwtest::expect_no_spin(pid, "while it cannot take a connection");
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    expect_answer(c->exchange("", Until::close, 1, at_once()), echoed("short"));
    expect_served(responder, "after");
    expect_clean_stop(responder);
}

// Another holder of the listening socket shuts it down, both ways or its reading side alone
// (which leaves it ready for ever, with nothing to accept): no connection can come any more,
// so the responder answers the request in hand and ends with status 0, without spinning on a
// socket that stays ready.
TEST(Listener, ShutDownByAnotherHolderEndsTheResponder)
{
    for (const int how : {SHUT_RDWR, SHUT_RD}) {
        SCOPED_TRACE(how == SHUT_RD ? "SHUT_RD" : "SHUT_RDWR");
        ParallelPeer peer(milliseconds(300));
        std::vector<std::string> words = gwtest::launcher();
        words.push_back(gateway());
        fcgi::Responder responder(words, {}, true);
        expect_served(responder, "before");
        auto in_hand = send_value(responder, "in-hand");
        ASSERT_TRUE(within(at_once(), [&] { return peer.accepted() == 2; }))
            << "the request in hand never reached the backend";
        ASSERT_EQ(shutdown(responder.listener(), how), 0);
        expect_answer(in_hand->exchange("", Until::close, 1, at_once()), echoed("in-hand"));
        if (!within(at_once(), [&] { return !responder.running(); })) {
            gwtest::expect_no_spin(responder.pid(), "with its listening socket shut down");
            ADD_FAILURE() << "the responder did not end once its listening socket was shut down";
        }
        const fcgi::Responder::Ended ended = responder.stop();
        EXPECT_TRUE(ended.exited) << "ended by signal " << ended.signal;
        EXPECT_EQ(ended.exit_status, 0);
        EXPECT_EQ(ended.out, "");
        if (!launched()) {
            EXPECT_EQ(ended.err, "");
        }
    }
}

// Resident memory follows the connections open now: each of many connections leaves a record
// cut short in its carry (an FCGI_GET_VALUES that says 65535 bytes and brings 60,000), and
// once they have all closed, what they held is given back.
TEST(Memory, CutRecordsOfClosedConnectionsAreGivenBack)
{
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    // As many connections as the responder and this process can hold, up to 1,000.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    fcgi::Connection asker(responder.connect_fd());
    const fcgi::Reply values = asker.exchange(
        fcgi::record(fcgi::GET_VALUES, 0, fcgi::pair("FCGI_MAX_CONNS", "")), Until::record, 0);
    ASSERT_EQ(values.records.size(), 1U);
    fcgi::Pairs got;
    ASSERT_TRUE(fcgi::parse_pairs(values.records[0].content, &got));
    ASSERT_EQ(got.size(), 1U);
    const long count = std::min(
        {1000L, std::atol(got[0].second.c_str()) - 8, static_cast<long>(own.rlim_cur) - 64});
    ASSERT_GT(count, 100);
    // A request answered shows that everything sent before it was taken.
    expect_served(responder, "start");
    const pid_t pid = responder.pid();
    const long start = fcgi::resident_kib(pid);
    const long descriptors = fcgi::descriptor_count(pid);

    const std::string cut =
        fcgi::record(fcgi::GET_VALUES, 0, std::string(fcgi::MAX_CONTENT, 'x')).substr(0, 8 + 60000);
    std::vector<std::unique_ptr<fcgi::Connection>> cutters;
    for (long i = 0; i < count; ++i) {
        cutters.push_back(std::make_unique<fcgi::Connection>(responder.connect_fd()));
        cutters.back()->exchange(cut, Until::sent);
    }
    expect_served(responder, "held");
    const long held = fcgi::resident_kib(pid);
    cutters.clear();
    // The closes are taken a batch of events at a time: they are all done once the
    // responder's descriptors are back to those it had before.
    EXPECT_TRUE(within(at_once(), [&] { return fcgi::descriptor_count(pid) <= descriptors; }))
        << "the responder did not close the connections";
    expect_served(responder, "closed");
    const long end = fcgi::resident_kib(pid);
    std::printf("%ld connections with a cut record each: resident %ld KiB at start, %ld KiB "
                "while held (peak %ld KiB), %ld KiB once closed\n",
                count, start, held, fcgi::peak_resident_kib(pid), end);
    if (!launched()) {
        // Something was held, or the test measured nothing: 60,000 bytes a connection.
        EXPECT_GE(held - start, count * 32) << "KiB held by the cut records";
        EXPECT_LE(end - start, (held - start) / 4) << "KiB still resident after the close";
    }
    expect_clean_stop(responder);
}

// SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM leave the responder serving: the request in hand and a
// new one are answered. SIGQUIT stops it as SIGTERM does: the request in hand is answered and
// the process ends with status 0.
TEST(Signals, EachEitherLeavesItServingOrStopsItCleanly)
{
    struct Row {
        const char *name;
        int signal;
        bool stops;
    };
    const std::vector<Row> rows = {
        {"SIGHUP", SIGHUP, false},   {"SIGUSR1", SIGUSR1, false}, {"SIGUSR2", SIGUSR2, false},
        {"SIGALRM", SIGALRM, false}, {"SIGQUIT", SIGQUIT, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ParallelPeer peer(milliseconds(500));
        fcgi::Responder responder = gwtest::start_responder(gateway());
        auto in_hand = send_value(responder, "in-hand");
        ASSERT_TRUE(within(at_once(), [&] { return peer.accepted() == 1; }))
            << "the request in hand never reached the backend";
        ASSERT_EQ(kill(responder.pid(), row.signal), 0);
        expect_answer(in_hand->exchange("", Until::close, 1, at_once()), echoed("in-hand"));
        if (!row.stops) {
            expect_served(responder, "after");
            EXPECT_TRUE(responder.running());
            expect_clean_stop(responder);
            continue;
        }
        EXPECT_TRUE(within(at_once(), [&] { return !responder.running(); }))
            << "the responder did not end once its request was answered";
        const fcgi::Responder::Ended ended = responder.stop();
        EXPECT_TRUE(ended.exited) << "ended by signal " << ended.signal;
        EXPECT_EQ(ended.exit_status, 0);
        EXPECT_EQ(ended.out, "");
    }
}

// The state letter of /proc/PID/stat: 'T' for a stopped process.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// Whether an epoll set of the process watches its descriptor 0, the listening socket.
bool watches_listener(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool watched = false;
    while (const dirent *entry = readdir(d)) {
        char target[64] = {};
        const std::string link = fds + "/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
        std::string field;
        while (info >> field) {
            if (field == "tfd:") {
                int fd = -1;
                info >> fd;
                watched = watched || fd == 0;
            }
        }
    }
    closedir(d);
    return watched;
}

// A web server that keeps its connections may send a request on an idle one just as the
// responder is told to stop. A request whose bytes reached the socket before the stop is
// answered, and so is one that comes while the stop lingers, a little after it; the connection
// then closes at once, right after the answer. An idle connection that sends nothing is closed
// when the linger is over. Each time the process then ends with status 0.
TEST(Signals, AStopAnswersTheNextRequestOnAKeptConnection)
{
    enum class When { before_the_stop_is_seen, while_it_lingers, never };
    struct Row {
        const char *name;
        int signal;
        When when;
    };
    const std::vector<Row> rows = {
        {"sent before SIGTERM is seen", SIGTERM, When::before_the_stop_is_seen},
        {"sent before SIGQUIT is seen", SIGQUIT, When::before_the_stop_is_seen},
        {"sent while the stop lingers", SIGTERM, When::while_it_lingers},
        {"none sent", SIGTERM, When::never},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ParallelPeer peer(milliseconds(0));
        fcgi::Responder responder = gwtest::start_responder(gateway());
        fcgi::Connection kept(responder.connect_fd());
        expect_answer(
            kept.exchange(whole(post_request(7, 1, true), "v=first"), Until::end_request, 1),
            echoed("first"));
        const std::string second = whole(post_request(8, 2, true), "v=second");
        if (row.when == When::before_the_stop_is_seen) {
            // Held stopped, the process finds the request and the signal waiting together.
            ASSERT_EQ(kill(responder.pid(), SIGSTOP), 0);
            ASSERT_TRUE(within(at_once(), [&] { return process_state(responder.pid()) == 'T'; }));
            kept.exchange(second, Until::sent, 2);
            ASSERT_EQ(kill(responder.pid(), row.signal), 0);
            ASSERT_EQ(kill(responder.pid(), SIGCONT), 0);
        } else {
            ASSERT_EQ(kill(responder.pid(), row.signal), 0);
            ASSERT_TRUE(within(at_once(), [&] { return !watches_listener(responder.pid()); }))
                << "the responder did not stop accepting";
            if (row.when == When::while_it_lingers)
                kept.exchange(second, Until::sent, 2);
        }
        const fcgi::Reply reply = kept.exchange("", Until::close, 2);
        if (row.when == When::never) {
            EXPECT_FALSE(reply.ended) << "an answer to no request";
        } else {
            expect_answer(reply, echoed("second"));
        }
        EXPECT_TRUE(reply.closed) << "the kept connection stayed open after the stop";
        const fcgi::Responder::Ended ended = responder.stop();
        EXPECT_FALSE(ended.killed) << "the responder did not end after the stop";
        EXPECT_TRUE(ended.exited) << "ended by signal " << ended.signal;
        EXPECT_EQ(ended.exit_status, 0);
    }
}

// One responder serves a page of every kind, the longest ones included (a redirect to a whole
// reply of 8192 bytes is 8263 bytes), and writes nothing to its own descriptors 1 and 2.
TEST(Output, PagesOfEveryKindNeverReachDescriptorsOneOrTwo)
{
    struct Row {
        const char *name;
        std::optional<gwtest::PeerScript> peer; // nullopt: nothing listens on the backend port
        std::vector<std::string> environment;
        std::string body;
        std::string out;
        int exit_status;
    };
    const std::string longest = std::string(8188, 'r') + "http";
    const std::string full = std::string(8192, 'p');
    const std::vector<Row> rows = {
        {"longest redirect", gwtest::replying(longest), gwtest::post("3"), "a=b",
         gwtest::redirect(longest), 0},
        {"longest page", gwtest::replying(full), gwtest::post("3"), "a=b", page(full), 0},
        {"backend without reply", gwtest::acting(gwtest::Behaviour::close_without_reply),
         gwtest::post("3"), "a=b", gwtest::e500(), 0},
        {"no backend", std::nullopt, gwtest::post("3"), "a=b", gwtest::e500(), 1},
        {"body past the budget", std::nullopt, gwtest::post(std::to_string(1LL << 40)), "a=b",
         gwtest::e500(), 1},
        {"not a POST", std::nullopt, {"REQUEST_METHOD=GET"}, "", gwtest::e405(), 1},
        {"HEAD",
         std::nullopt,
         {"REQUEST_METHOD=HEAD"},
         "",
         "Content-Type: text/plain\r\nStatus: 405 Method Not Allowed\r\n\r\n",
         1},
        {"no length", std::nullopt, {"REQUEST_METHOD=POST"}, "", gwtest::e400(), 1},
    };
    ASSERT_EQ(gwtest::redirect(longest).size(), 8263U);
    fcgi::Responder responder = gwtest::start_responder(gateway());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<gwtest::ScriptedPeer> peer;
        if (row.peer)
            peer.emplace(*row.peer);
        gwtest::BodyDelivery delivery;
        delivery.bytes = row.body;
        const gwtest::CgiResult result =
            gwtest::run_on_responder(responder, row.environment, delivery);
        EXPECT_EQ(result.protocol_problems, "");
        EXPECT_TRUE(gwtest::same_bytes(result.out, row.out));
        EXPECT_EQ(result.exit_status, row.exit_status);
        if (peer)
            peer->finish();
    }
    expect_clean_stop(responder);
}

} // namespace
