// The responder as a supervisor and its workers on one listening socket: how many there are
// (a number, auto under an affinity mask and a CPU quota, unset), how the connections spread,
// a worker killed under load, a worker that cannot start, and the stop under load.
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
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
using gwtest::ParallelPeer;
using gwtest::send_value;
using gwtest::within;
using std::chrono::milliseconds;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

// The gateway with GATEWAY_WORKERS set to `workers` (unset when empty), after `prefix` and
// $GATEWAY_TEST_LAUNCHER's (whose programs exec the next, or run it in their own process, so
// that the workers are still the children of the process started).
std::unique_ptr<fcgi::Responder> start_workers(const std::string &executable,
                                               const std::string &workers,
                                               const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> words = gwtest::launcher();
    words.insert(words.end(), prefix.begin(), prefix.end());
    words.push_back(executable);
    std::vector<std::string> environment;
    if (!workers.empty())
        environment.push_back("GATEWAY_WORKERS=" + workers);
    return std::make_unique<fcgi::Responder>(words, environment);
}

// The children of a process now.
std::vector<pid_t> children(pid_t pid)
{
    const std::string id = std::to_string(pid);
    std::ifstream file("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> found;
    pid_t child = 0;
    while (file >> child)
        found.push_back(child);
    return found;
}

// The sockets a worker holds besides the listening one (and its copies): a connection and a
// backend connection for each request in hand.
int sockets_held(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(folder.c_str());
    int count = 0;
    if (dir == nullptr)
        return -1;
    char listener[64] = {};
    (void)readlink((folder + "/0").c_str(), listener, sizeof listener - 1);
    while (const dirent *entry = readdir(dir)) {
        char target[64] = {};
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (readlink((folder + "/" + name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0 && std::string(target) != listener)
            ++count;
    }
    closedir(dir);
    return count;
}

// Lines of text that contain `part`.
int lines_with(const std::string &text, const std::string &part)
{
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// `count` requests sent at once, each on its own connection, with their values.
struct Load {
    std::vector<std::unique_ptr<fcgi::Connection>> connections;
    std::vector<std::string> values;
};
Load send_load(fcgi::Responder &responder, std::size_t count)
{
    Load load;
    for (std::size_t i = 0; i < count; ++i) {
        std::string value = std::to_string(i);
        value.insert(0, 1, 'w');
        load.values.push_back(value);
        load.connections.push_back(send_value(responder, load.values.back()));
    }
    return load;
}

// Once the responder's four workers run, `count` requests sent at once into *load; true when
// all of them are then open at the backend, so that the workers hold them.
bool four_workers_hold(fcgi::Responder &responder, const ParallelPeer &peer, std::size_t count,
                       Load *load)
{
    if (!within(at_once(), [&] { return children(responder.pid()).size() == 4; }))
        return false;
    *load = send_load(responder, count);
    return within(at_once(), [&] { return static_cast<std::size_t>(peer.open_now()) == count; });
}

// Four workers, children of the supervisor, serve the one socket; requests in hand at once
// spread over all of them, none holding more than twice its share.
TEST(Workers, FourServeOneSocketAndShareItsConnections)
{
    ParallelPeer peer(milliseconds(800));
    auto responder = start_workers(gateway(), "4");
    ASSERT_TRUE(within(at_once(), [&] { return children(responder->pid()).size() == 4; }))
        << children(responder->pid()).size() << " workers";
    ASSERT_TRUE(within(at_once(), [&] {
        return lines_with(responder->errors(), "cgi-gateway: version") == 1;
    })) << responder->errors();
    constexpr std::size_t REQUESTS = 40;
    Load load = send_load(*responder, REQUESTS);
    ASSERT_TRUE(
        within(at_once(), [&] { return static_cast<std::size_t>(peer.open_now()) == REQUESTS; }))
        << peer.open_now() << " requests reached the backend";
    std::size_t held = 0;
    for (const pid_t worker : children(responder->pid())) {
        const auto requests = static_cast<std::size_t>(sockets_held(worker) / 2);
        EXPECT_GE(requests, 1U) << "worker " << worker << " holds none";
        EXPECT_LE(requests, 2 * REQUESTS / 4) << "worker " << worker;
        held += requests;
    }
    EXPECT_EQ(held, REQUESTS);
    for (std::size_t i = 0; i < REQUESTS; ++i)
        expect_answer(load.connections[i]->exchange("", Until::close, 1, milliseconds(10000)),
                      echoed(load.values[i]));
    const fcgi::Responder::Ended ended = responder->stop();
    EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.signal;
    EXPECT_EQ(ended.err, "");
    EXPECT_NE(ended.journal.find("started, 4 workers,"), std::string::npos) << ended.journal;
}

// Kept connections opened one after another, each waiting for its answer, would all go to the
// worker that waits first on the socket: a worker past its share leaves accepting to the
// others, so that none holds more than twice its share.
TEST(Workers, KeptConnectionsSpreadOverTheWorkers)
{
    ParallelPeer peer(milliseconds(0));
    auto responder = start_workers(gateway(), "4");
    ASSERT_TRUE(within(at_once(), [&] { return children(responder->pid()).size() == 4; }));
    constexpr std::size_t KEPT = 40;
    std::vector<std::unique_ptr<fcgi::Connection>> kept;
    for (std::size_t i = 0; i < KEPT; ++i) {
        kept.push_back(send_value(*responder, "kept", true));
        expect_answer(kept.back()->exchange("", Until::end_request, 1, milliseconds(5000)),
                      echoed("kept"));
    }
    std::size_t held = 0;
    for (const pid_t worker : children(responder->pid())) {
        const auto connections = static_cast<std::size_t>(sockets_held(worker));
        EXPECT_LE(connections, 2 * KEPT / 4) << "worker " << worker;
        held += connections;
    }
    EXPECT_EQ(held, KEPT);
    kept.clear();
    const fcgi::Responder::Ended ended = responder->stop();
    EXPECT_TRUE(ended.exited && ended.exit_status == 0);
}

// kill -9 of a worker under load loses the requests it held and no other; another worker
// takes its place within a second, and the supervisor says so.
TEST(Workers, KilledWorkerLosesOnlyItsRequestsAndIsReplaced)
{
    ParallelPeer peer(milliseconds(800));
    auto responder = start_workers(gateway(), "4");
    constexpr std::size_t REQUESTS = 40;
    Load load;
    ASSERT_TRUE(four_workers_hold(*responder, peer, REQUESTS, &load));
    const pid_t victim = children(responder->pid()).front();
    const auto victims_requests = static_cast<std::size_t>(sockets_held(victim) / 2);
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(within(milliseconds(2000), [&] {
        const std::vector<pid_t> now = children(responder->pid());
        return now.size() == 4 && std::find(now.begin(), now.end(), victim) == now.end();
    }));
    if (!gwtest::launched()) {
        EXPECT_LT(std::chrono::steady_clock::now() - killed_at, milliseconds(1000))
            << "the replacement took longer than a second";
    }
    std::size_t answered = 0;
    std::size_t lost = 0;
    for (std::size_t i = 0; i < REQUESTS; ++i) {
        const fcgi::Reply reply =
            load.connections[i]->exchange("", Until::close, 1, milliseconds(10000));
        if (reply.ended) {
            expect_answer(reply, echoed(load.values[i]));
            ++answered;
        } else {
            EXPECT_TRUE(reply.closed) << "request " << i << " neither answered nor closed";
            EXPECT_EQ(reply.out, "") << "request " << i;
            ++lost;
        }
    }
    EXPECT_EQ(lost, victims_requests);
    EXPECT_EQ(answered, REQUESTS - victims_requests);
    auto after = send_value(*responder, "after");
    expect_answer(after->exchange("", Until::close, 1, milliseconds(5000)), echoed("after"));
    // The status page, whichever worker answers it, counts the supervisor's figures.
    const gwtest::CgiResult status =
        gwtest::run_on_responder(*responder, {"GATEWAY_STATUS=1"}, gwtest::BodyDelivery{});
    EXPECT_NE(status.out.find("\ncgi_gateway_workers_running 4\n"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\ncgi_gateway_workers_restarted_total 1\n"), std::string::npos)
        << status.out;
    const fcgi::Responder::Ended ended = responder->stop();
    EXPECT_TRUE(ended.exited && ended.exit_status == 0);
    EXPECT_EQ(
        lines_with(ended.journal, "(pid " + std::to_string(victim) + ") was killed by SIGKILL"), 1)
        << ended.journal;
}

// Workers that crash as they start are started again, each after a delay that doubles: a
// few forks a second, not a storm; the stop ends the supervisor with its restarts pending.
TEST(Workers, CrashingAtStartIsRestartedWithBackOff)
{
    if (gwtest::launched())
        GTEST_SKIP() << "the restarts are counted in a window of time, which a launcher stretches";
    const std::string &crashing = gwtest::argument(1, "the gateway whose workers crash");
    auto responder = start_workers(crashing, "2");
    // A window of time to count the restarts in, not a wait for readiness.
    std::this_thread::sleep_for(milliseconds(2500));
    const std::string &journal = responder->errors();
    const int crashes = lines_with(journal, "was killed by SIGILL");
    // Deaths at about 0, 0.1, 0.3, 0.7 and 1.5 s for each worker.
    EXPECT_GE(crashes, 6) << journal;
    EXPECT_LE(crashes, 14) << journal;
    EXPECT_GE(lines_with(journal, "starting it again in 800 ms"), 1) << journal;
    EXPECT_TRUE(responder->running());
    const auto stopping = std::chrono::steady_clock::now();
    const fcgi::Responder::Ended ended = responder->stop();
    EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.signal;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, at_once());
}

// SIGTERM to the supervisor under load: every request in hand is answered, then it exits 0.
TEST(Workers, StopUnderLoadAnswersEveryRequest)
{
    ParallelPeer peer(milliseconds(500));
    auto responder = start_workers(gateway(), "4");
    constexpr std::size_t REQUESTS = 40;
    Load load;
    ASSERT_TRUE(four_workers_hold(*responder, peer, REQUESTS, &load));
    ASSERT_EQ(kill(responder->pid(), SIGTERM), 0);
    for (std::size_t i = 0; i < REQUESTS; ++i)
        expect_answer(load.connections[i]->exchange("", Until::close, 1, milliseconds(10000)),
                      echoed(load.values[i]));
    EXPECT_TRUE(within(at_once(), [&] { return !responder->running(); }));
    const fcgi::Responder::Ended ended = responder->stop();
    EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.signal;
    EXPECT_FALSE(ended.killed);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(lines_with(ended.journal, "cgi-gateway: version"), 1) << ended.journal;
}

// Each worker's body budget is its share of the build's: a body just past a quarter of it gets
// the refused buffer's 500 from one of four workers, without a backend connection, and is
// served by a single process.
TEST(Workers, EachWorkerHoldsItsShareOfTheBodyBudget)
{
    const std::size_t share = gwtest::body_memory_cap() / 4;
    const std::string value(share, 'q'); // with "v=" and the buffer's extra byte, past the share
    const std::string body = "v=" + value;
    for (const std::string workers : {"4", "1"}) {
        ParallelPeer peer(milliseconds(0));
        auto responder = start_workers(gateway(), workers);
        gwtest::BodyDelivery delivery;
        delivery.bytes = body;
        const gwtest::CgiResult result = gwtest::run_on_responder(
            *responder, {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())},
            delivery);
        if (workers == "4") {
            EXPECT_TRUE(gwtest::same_bytes(result.out, gwtest::e500()));
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(peer.accepted(), 0) << "a refused body opened a backend connection";
        } else {
            EXPECT_TRUE(gwtest::same_bytes(result.out, echoed(value)));
        }
        EXPECT_EQ(result.protocol_problems, "");
    }
}

// Unset or 1: one process serves, as before, with no child of its own.
TEST(Workers, UnsetOrOneIsOneProcess)
{
    for (const std::string workers : {"", "1"}) {
        ParallelPeer peer(milliseconds(300));
        auto responder = start_workers(gateway(), workers);
        auto c = send_value(*responder, "one");
        ASSERT_TRUE(within(at_once(), [&] { return peer.open_now() == 1; }));
        EXPECT_TRUE(children(responder->pid()).empty()) << "'" << workers << "'";
        EXPECT_EQ(sockets_held(responder->pid()), 2);
        expect_answer(c->exchange("", Until::close, 1, milliseconds(5000)), echoed("one"));
        const fcgi::Responder::Ended ended = responder->stop();
        EXPECT_TRUE(ended.exited && ended.exit_status == 0);
        EXPECT_EQ(lines_with(ended.journal, "started, 1 process,"), 1) << ended.journal;
    }
}

// A value that is not a count: the process names it and exits 1 without serving.
TEST(Workers, BadValueIsNamedAndExits1)
{
    for (const std::string workers : {"0", "four", "auto4", "257", "-2"}) {
        auto responder = start_workers(gateway(), workers);
        ASSERT_TRUE(within(at_once(), [&] { return !responder->running(); })) << workers;
        const fcgi::Responder::Ended ended = responder->stop();
        EXPECT_TRUE(ended.exited && ended.exit_status == 1) << workers;
        std::string expected = "cgi-gateway: GATEWAY_WORKERS is '";
        expected += workers;
        expected += "': give a number of workers from 1 to 256, or auto\n";
        EXPECT_EQ(ended.journal, expected);
    }
}

// auto: the CPUs of the affinity mask.
TEST(Workers, AutoCountsTheAffinityMask)
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 3)
        GTEST_SKIP() << "fewer than 3 CPUs";
    auto responder = start_workers(gateway(), "auto", {"taskset", "-c", "0-2"});
    ASSERT_TRUE(within(at_once(), [&] { return children(responder->pid()).size() == 3; }))
        << children(responder->pid()).size() << " workers";
    const fcgi::Responder::Ended ended = responder->stop();
    EXPECT_EQ(lines_with(ended.journal, "started, 3 workers,"), 1) << ended.journal;
}

// auto: a cgroup whose CPU quota is two CPUs gives 2, whatever the machine has.
TEST(Workers, AutoCountsTheCgroupQuota)
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 3)
        GTEST_SKIP() << "fewer than 3 CPUs: the quota would not be the limit";
    const std::string name = "cgi-gateway-test-" + std::to_string(getpid());
    std::string folder = "/sys/fs/cgroup/cpu/" + name; // v1, as these machines mount it
    bool v2 = false;
    if (mkdir(folder.c_str(), 0755) != 0) {
        folder = "/sys/fs/cgroup/" + name;
        v2 = true;
        if (mkdir(folder.c_str(), 0755) != 0)
            GTEST_SKIP() << "no cgroup can be made here (not root, or no writable CPU "
                            "controller)";
    }
    if (v2)
        std::ofstream(folder + "/cpu.max") << "200000 100000\n";
    else {
        std::ofstream(folder + "/cpu.cfs_period_us") << "100000\n";
        std::ofstream(folder + "/cpu.cfs_quota_us") << "200000\n";
    }
    {
        auto responder =
            start_workers(gateway(), "auto",
                          {"sh", "-c", "echo $$ > '" + folder + "/cgroup.procs' && exec \"$0\""});
        EXPECT_TRUE(within(at_once(), [&] { return children(responder->pid()).size() == 2; }))
            << children(responder->pid()).size() << " workers";
        const fcgi::Responder::Ended ended = responder->stop();
        EXPECT_EQ(lines_with(ended.journal, "started, 2 workers,"), 1) << ended.journal;
    }
    // The last worker may still be leaving the cgroup as the supervisor ends.
    EXPECT_TRUE(within(at_once(), [&] { return rmdir(folder.c_str()) == 0 || errno == ENOENT; }));
}

} // namespace
