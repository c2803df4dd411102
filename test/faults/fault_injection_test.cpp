// Faults injected into each system call of the exchange, and web servers or backends that
// misbehave: every outcome is a defined response or exit, never a crash, spin or endless wait.
#include "harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The gateway built with the sandbox off, which strace may inject faults into, and the one
// that ships.
const std::string &unconfined()
{
    return gwtest::argument(0, "the unconfined gateway");
}

const std::string &shipped()
{
    return gwtest::argument(1, "the shipped gateway");
}

const std::vector<std::string> POST_VALUE = gwtest::post("7");
const std::string BODY = "k=value";
const std::string PAYLOAD = std::string("value") + '\0';
const std::string PAGE = gwtest::page("stored");
const std::string FAILED = gwtest::e500();

// A sanitizer build's options, passed on to gateways started with an environment of their own.
std::vector<std::string> sanitizer_environment(bool traced)
{
    std::vector<std::string> entries;
    if (const char *asan = std::getenv("ASAN_OPTIONS"))
        // The leak checker stops the world with ptrace, which fails under strace.
        entries.push_back(std::string("ASAN_OPTIONS=") + asan + (traced ? ":detect_leaks=0" : ""));
    if (const char *ubsan = std::getenv("UBSAN_OPTIONS"))
        entries.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    return entries;
}

std::vector<std::string> traced_environment()
{
    std::vector<std::string> words;
    for (const std::string &entry : sanitizer_environment(true)) {
        words.push_back("-E");
        words.push_back(entry);
    }
    return words;
}

// How often call runs before the exchange: none in the static gateway's start-up, but a dynamic
// one (sanitizer build) has the loader read and close libraries first, and the connector reads
// the machine's port settings before its socket. A POST run's calls before its first socket
// (or, should it not get that far, its page) are those.
int calls_at_start(const std::string &executable, const std::string &call)
{
    char path[] = "/tmp/fault-trace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd == -1)
        return 0;
    close(fd);
    std::vector<std::string> environment = sanitizer_environment(true);
    environment.insert(environment.end(), {"REQUEST_METHOD=POST", "CONTENT_LENGTH=1"});
    const gwtest::StartedProcess strace = gwtest::start_process(
        {STRACE_PATH, "-f", "-qq", "-o", path, "-e", "trace=" + call + ",socket,write", executable},
        environment);
    // An empty body and a short page that fits the pipe: nothing here can block the traced run.
    close(strace.in);
    waitpid(strace.pid, nullptr, 0);
    close(strace.out);
    close(strace.err);
    int count = 0;
    std::ifstream trace(path);
    std::string line;
    while (std::getline(trace, line) && line.find(" socket(") == std::string::npos &&
           line.find("write(1,") == std::string::npos)
        count += line.find(" " + call + "(") != std::string::npos ? 1 : 0;
    unlink(path);
    return count;
}

// strace as the launcher of run_cgi: the call fails with errno on its first use by the gateway.
std::string injecting(const std::string &executable, const std::string &call,
                      const std::string &error)
{
    std::string words = std::string(STRACE_PATH) + " -f -o /dev/null";
    for (const std::string &word : traced_environment())
        words += " " + word;
    return words + " -e inject=" + call + ":error=" + error +
           ":when=" + std::to_string(calls_at_start(executable, call) + 1);
}

class LauncherScope
{
  public:
    explicit LauncherScope(const std::string &launcher)
    {
        setenv("GATEWAY_TEST_LAUNCHER", launcher.c_str(), 1);
    }
    ~LauncherScope()
    {
        unsetenv("GATEWAY_TEST_LAUNCHER");
    }
    LauncherScope(const LauncherScope &) = delete;
    LauncherScope &operator=(const LauncherScope &) = delete;
};

struct Fault {
    const char *name;
    const char *call;
    const char *error;
    std::string out;
    int exit_status;
    std::string received; // what the peer read
    int connections;
};

std::string zeros(std::size_t n)
{
    return std::string(n, '\0');
}

const Fault FAULTS[] = {
    {"socket_emfile", "socket", "EMFILE", FAILED, 1, "", 0},
    {"connect_refused", "connect", "ECONNREFUSED", FAILED, 1, "", 0},
    // A failed read leaves the buffer zero: no '=' is found and all N + 1 zero bytes go out.
    {"read_eio", "read", "EIO", PAGE, 0, zeros(8), 1},
    {"read_eintr_is_retried", "read", "EINTR", PAGE, 0, PAYLOAD, 1},
    {"sendto_reset", "sendto", "ECONNRESET", PAGE, 0, "", 1},
    {"sendto_eintr_is_retried", "sendto", "EINTR", PAGE, 0, PAYLOAD, 1},
    {"recvfrom_reset", "recvfrom", "ECONNRESET", FAILED, 0, PAYLOAD, 1},
    // stdio cannot flush: the web server gets nothing and answers with its own error.
    {"write_eio", "write", "EIO", "", 0, PAYLOAD, 1},
    {"close_eio", "close", "EIO", PAGE, 0, PAYLOAD, 1},
};

std::string fault_name(const testing::TestParamInfo<Fault> &row)
{
    return row.param.name;
}

class InjectedFault : public testing::TestWithParam<Fault>
{
};

TEST_P(InjectedFault, EndsWithItsResponse)
{
    const Fault &f = GetParam();
    const LauncherScope scope(injecting(unconfined(), f.call, f.error));
    const gwtest::Exchange run =
        gwtest::run_against(unconfined(), POST_VALUE, BODY, gwtest::replying("stored"));
    const gwtest::CgiResult &result = run.result;
    const gwtest::PeerRecord &record = run.peer;

    ASSERT_FALSE(result.timed_out);
    ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(result.exit_status, f.exit_status);
    EXPECT_EQ(result.out, f.out);
    EXPECT_EQ(record.received, f.received);
    EXPECT_EQ(record.connections, f.connections);
    EXPECT_FALSE(result.body_pipe_broken) << "the body must be consumed on every path";
}

INSTANTIATE_TEST_SUITE_P(Exchange, InjectedFault, testing::ValuesIn(FAULTS), fault_name);

// On the shipped gateway strace's injection turns the call into number -1 before seccomp looks
// at it, so a fault after the filter is installed ends in the filter's kill.
TEST(ShippedGateway, InjectionAfterTheFilterIsKilled)
{
    if (GATEWAY_SANDBOX_ENABLED == 0)
        GTEST_SKIP() << "built without the sandbox";
    const LauncherScope scope(injecting(shipped(), "recvfrom", "ECONNRESET"));
    const gwtest::CgiResult result =
        gwtest::run_against(shipped(), POST_VALUE, BODY, gwtest::replying("stored")).result;
    ASSERT_FALSE(result.timed_out);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGSYS);
}

TEST(ShippedGateway, StdinClosedAtOnceSendsZeros)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    const gwtest::CgiResult result = gwtest::run_cgi(shipped(), POST_VALUE, gwtest::BodyDelivery{});
    const gwtest::PeerRecord record = peer.finish();
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, PAGE);
    EXPECT_EQ(record.received, zeros(8));
}

// A gateway (or strace running one) started by hand, for the cases that need its PID while it
// runs; a sanitizer build's options are passed on.
gwtest::StartedProcess start(const std::vector<std::string> &words,
                             const std::vector<std::string> &env)
{
    std::vector<std::string> env_copy = env;
    for (const std::string &entry : sanitizer_environment(words[0] == STRACE_PATH))
        env_copy.push_back(entry);
    return gwtest::start_process(words, env_copy);
}

// Closes the test's ends of a started process's pipes.
void close_pipes(const gwtest::StartedProcess &process)
{
    close(process.in);
    close(process.out);
    close(process.err);
}

std::string read_text(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Waits (at most 20 s) until pid sleeps in the system call number nr; false if it never does.
bool blocks_in(pid_t pid, long nr)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The state follows the parenthesised command name in /proc/PID/stat.
        const std::string stat = read_text(proc + "/stat");
        const std::size_t paren = stat.rfind(')');
        const char state =
            paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
        const std::string call = read_text(proc + "/syscall");
        if (state == 'S' && call.rfind(std::to_string(nr) + " ", 0) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The wait status of pid within 20 s, else kills it and reports the kill.
int wait_bounded(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "still running after 20 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// The web server gave up on the client: the flush at exit meets a closed pipe, and SIGPIPE
// ends the process as for any CGI program, after the backend had the whole request.
TEST(ShippedGateway, StdoutClosedBeforeTheResponse)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    const gwtest::StartedProcess gateway = start({shipped()}, POST_VALUE);
    close(gateway.out);
    EXPECT_TRUE(gwtest::write_all(gateway.in, BODY));
    close(gateway.in);
    const int status = wait_bounded(gateway.pid);
    close(gateway.err);
    const gwtest::PeerRecord record = peer.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(record.received, PAYLOAD);
}

// A backend that accepts and never reads: once the socket buffers are full the gateway sleeps
// in sendto instead of spinning; the web server's CGI time-out ends such a request.
TEST(ShippedGateway, BackendThatNeverReadsLeavesItAsleepInSendto)
{
    gwtest::ScriptedPeer peer(gwtest::acting(gwtest::Behaviour::accept_never_read));
    const std::size_t n = 32U << 20;
    const gwtest::StartedProcess gateway = start({shipped()}, gwtest::post(std::to_string(n)));
    EXPECT_TRUE(gwtest::write_all(gateway.in, "k=" + std::string(n - 2, 'a')));
    EXPECT_TRUE(blocks_in(gateway.pid, SYS_sendto));
    if (GATEWAY_SANDBOX_ENABLED != 0) {
        const std::string status = read_text("/proc/" + std::to_string(gateway.pid) + "/status");
        EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << "no filter installed";
    }
    kill(gateway.pid, SIGKILL);
    waitpid(gateway.pid, nullptr, 0);
    close_pipes(gateway);
    peer.finish();
}

// The PID of strace's (pid) child once it runs `executable`: strace may first fork short-lived
// children of its own to probe the kernel's ptrace features, which must not be taken for it.
pid_t traced_child(pid_t pid, const std::string &executable)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    char wanted[PATH_MAX];
    if (realpath(executable.c_str(), wanted) == nullptr)
        return -1;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream children(read_text(path));
        pid_t child = 0;
        while (children >> child) {
            char exe[PATH_MAX];
            const std::string link = "/proc/" + std::to_string(child) + "/exe";
            const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, static_cast<std::size_t>(n)) == wanted)
                return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Without the end of the sending direction a backend that reads to the end keeps waiting, and
// so does the gateway, asleep in recvfrom; the web server's CGI time-out ends both.
TEST(InjectedFaultWaits, ShutdownFailingLeavesItAsleepInRecvfrom)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    std::vector<std::string> words = {STRACE_PATH, "-f", "-o", "/dev/null"};
    for (const std::string &word : traced_environment())
        words.push_back(word);
    words.insert(words.end(), {"-e", "inject=shutdown:error=ENOTCONN:when=1", unconfined()});
    // shutdown is never called at start-up, so its first use is the gateway's.
    const gwtest::StartedProcess strace = start(words, POST_VALUE);
    EXPECT_TRUE(gwtest::write_all(strace.in, BODY));
    const pid_t gateway = traced_child(strace.pid, unconfined());
    if (gateway <= 0)
        kill(strace.pid, SIGKILL);
    ASSERT_GT(gateway, 0);
    EXPECT_TRUE(blocks_in(gateway, SYS_recvfrom));
    kill(gateway, SIGKILL);
    waitpid(strace.pid, nullptr, 0);
    close_pipes(strace);
    const gwtest::PeerRecord record = peer.finish();
    EXPECT_EQ(record.received, PAYLOAD);
}

} // namespace
