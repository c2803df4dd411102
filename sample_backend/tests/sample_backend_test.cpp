// Tests of the sample backend through its real executable, over loopback TCP.
#include "io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

// Bounds against a hung backend, never expectations about speed.
constexpr int HANG_GUARD_MS = 20000;

const char *const TEST_LINKS = "# links for the tests\n"
                               "\n"
                               "example https://www.example.org/\n"
                               "  docs\thttps://www.example.org/docs  \r\n"
                               "a-b http://www.example.net/a-b\n";

class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sample-backend.XXXXXX");
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string write(const std::string &name, const std::string &text) const
    {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

  private:
    std::filesystem::path path_;
};

// Reads fd to its end, bounded by HANG_GUARD_MS of silence.
std::string read_to_end(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, HANG_GUARD_MS) != 1) {
            ADD_FAILURE() << "no end of output within the guard time";
            return text;
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// The sample backend started with these arguments and this environment (by default none).
gwtest::StartedProcess spawn_backend(const std::vector<std::string> &args,
                                     const std::vector<std::string> &environment = {})
{
    std::vector<std::string> words = {SAMPLE_BACKEND_EXE};
    words.insert(words.end(), args.begin(), args.end());
    gwtest::StartedProcess process = gwtest::start_process(words, environment);
    close(process.in);
    process.in = -1;
    return process;
}

// The exit status, or -1 when it did not end normally.
int wait_exit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A backend started on a free port; its "listening on" line is read before anything else.
class RunningBackend
{
  public:
    explicit RunningBackend(const std::vector<std::string> &args,
                            const std::vector<std::string> &environment = {})
    {
        process_ = spawn_backend(args, environment);
        char c = 0;
        for (;;) {
            pollfd p = {process_.out, POLLIN, 0};
            if (poll(&p, 1, HANG_GUARD_MS) != 1 || read(process_.out, &c, 1) != 1 || c == '\n')
                break;
            line_.push_back(c);
        }
        const std::size_t colon = line_.rfind(':');
        if (line_.starts_with("listening on ") && colon != std::string::npos)
            port_ = static_cast<int>(std::strtol(line_.c_str() + colon + 1, nullptr, 10));
        EXPECT_GT(port_, 0) << "readiness line: '" << line_
                            << "', stderr: " << (port_ > 0 ? "" : read_to_end(process_.err));
    }
    ~RunningBackend()
    {
        kill(process_.pid, SIGTERM);
        EXPECT_EQ(wait_exit(process_.pid), 0) << "a stop signal ends the backend cleanly";
        close(process_.out);
        close(process_.err);
    }
    RunningBackend(const RunningBackend &) = delete;
    RunningBackend &operator=(const RunningBackend &) = delete;

    // 0 when it did not start listening.
    int port() const
    {
        return port_;
    }
    // The readiness line, without its LF.
    const std::string &line() const
    {
        return line_;
    }

  private:
    gwtest::StartedProcess process_;
    std::string line_;
    int port_ = 0;
};

int connect_to(int port, int family = AF_INET)
{
    const int fd = gwtest::connect_tcp(family == AF_INET ? "127.0.0.1" : "::1", port);
    EXPECT_NE(fd, -1) << std::strerror(errno);
    // A hung backend fails the test instead of stalling it.
    const timeval guard = {HANG_GUARD_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return fd;
}

// Ends the request and takes the answer as the gateway does, with one receive; whatever
// follows before the end of the stream, or a reset, means the answer was not one piece.
std::string finish(int fd)
{
    shutdown(fd, SHUT_WR);
    char buffer[8193] = {};
    const ssize_t got = recv(fd, buffer, 8192, 0);
    EXPECT_GT(got, 0) << std::strerror(errno);
    std::string answer(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    const ssize_t more = recv(fd, buffer, 8192, 0);
    EXPECT_EQ(more, 0) << "after the answer: " << (more < 0 ? std::strerror(errno) : "more data");
    close(fd);
    return answer;
}

std::string ask(int port, const std::string &request, int family = AF_INET)
{
    const int fd = connect_to(port, family);
    EXPECT_TRUE(gwtest::write_all(fd, request));
    return finish(fd);
}

struct Exchange {
    const char *what;
    std::string request;
    std::string answer;
};

TEST(SampleBackend, AnswersEachRequestInOnePiece)
{
    TempDir dir;
    RunningBackend backend({"--links", dir.write("links", TEST_LINKS), "--listen", "127.0.0.1:0"});
    ASSERT_GT(backend.port(), 0);
    const std::string long_name(300, 'x');
    const std::vector<Exchange> table = {
        {"known name", "example\0"s, "https://www.example.org/"},
        {"blanks and CR around a file entry", "docs\0"s, "https://www.example.org/docs"},
        {"no terminating zero byte", "a-b"s, "http://www.example.net/a-b"},
        {"escapes in both cases", "%65xam%70%6Ce\0"s, "https://www.example.org/"},
        {"escaped dash", "a%2db\0"s, "http://www.example.net/a-b"},
        {"unknown name", "nosuch\0"s, "no link named 'nosuch'\n"},
        {"names are case-sensitive", "Example\0"s, "no link named 'Example'\n"},
        {"plus is a space", "two+words%20here\0"s, "no link named 'two words here'\n"},
        {"escaped plus is a plus", "a%2Bb\0"s, "no link named 'a+b'\n"},
        {"controls and line ends", "a\x01z\r\nq\x7f\0"s, "no link named 'a?z??q?'\n"},
        {"zero bytes inside", "exam\0ple\0\0"s, "no link named 'exam?ple?'\n"},
        {"escaped zero byte", "example%00\0"s, "no link named 'example?'\n"},
        {"non-ASCII bytes", "caf\xc3\xa9\0"s,
         "no link named 'caf?"
         "?'\n"},
        {"long name is cut", long_name + "\0"s,
         "no link named '" + std::string(200, 'x') + "...'\n"},
        {"empty value", "\0"s, "no link name given\n"},
        {"nothing at all", ""s, "no link name given\n"},
        {"bad hex digits", "ab%zzcd\0"s, "malformed percent escape at byte 2 of 'ab%zzcd'\n"},
        {"one hex digit", "ab%4\0"s, "malformed percent escape at byte 2 of 'ab%4'\n"},
        {"trailing percent", "ab%\0"s, "malformed percent escape at byte 2 of 'ab%'\n"},
        {"second escape bad", "%41%g1\0"s, "malformed percent escape at byte 3 of '%41%g1'\n"},
    };
    for (const Exchange &e : table)
        EXPECT_EQ(ask(backend.port(), e.request), e.answer) << e.what;
}

TEST(SampleBackend, ShippedLinksFileServesExample)
{
    RunningBackend backend({"--links", SAMPLE_LINKS_FILE, "--listen", "127.0.0.1:0"});
    ASSERT_GT(backend.port(), 0);
    EXPECT_EQ(ask(backend.port(), "example\0"s), "https://www.example.org/");
}

TEST(SampleBackend, LargeRequestIsReadToItsEndThenRefused)
{
    TempDir dir;
    RunningBackend backend({"--links", dir.write("links", TEST_LINKS), "--listen", "127.0.0.1:0"});
    ASSERT_GT(backend.port(), 0);
    // 4096 bytes with the zero byte are still served; one more is not.
    EXPECT_EQ(ask(backend.port(), std::string(4095, 'y') + "\0"s),
              "no link named '" + std::string(200, 'y') + "...'\n");
    EXPECT_EQ(ask(backend.port(), std::string(4096, 'y') + "\0"s),
              "request too large: 4097 bytes, at most 4096 are served\n");
    // Far more than any socket buffer: closing with it unread would reset the answer away.
    EXPECT_EQ(ask(backend.port(), std::string(4 << 20, 'z')),
              "request too large: 4194304 bytes, at most 4096 are served\n");
}

TEST(SampleBackend, ConcurrentClientsEachGetTheirOwnAnswer)
{
    TempDir dir;
    RunningBackend backend({"--links", dir.write("links", TEST_LINKS), "--listen", "127.0.0.1:0"});
    ASSERT_GT(backend.port(), 0);
    // An unfinished request must not hold up the others.
    const int slow = connect_to(backend.port());
    EXPECT_TRUE(gwtest::write_all(slow, "exam"));

    constexpr int CLIENTS = 64;
    std::vector<int> fds;
    fds.reserve(CLIENTS);
    for (int i = 0; i < CLIENTS; ++i)
        fds.push_back(connect_to(backend.port()));
    for (int i = 0; i < CLIENTS; ++i)
        EXPECT_TRUE(gwtest::write_all(fds[static_cast<std::size_t>(i)],
                                      "client-" + std::to_string(i) + "\0"s));
    for (int i = CLIENTS - 1; i >= 0; --i)
        EXPECT_EQ(finish(fds[static_cast<std::size_t>(i)]),
                  "no link named 'client-" + std::to_string(i) + "'\n");

    EXPECT_TRUE(gwtest::write_all(slow, "ple\0"s));
    EXPECT_EQ(finish(slow), "https://www.example.org/");
}

TEST(SampleBackend, ConnectionsAboveTheLimitAreToldToRetry)
{
    TempDir dir;
    RunningBackend backend({"--links", dir.write("links", TEST_LINKS), "--listen", "127.0.0.1:0",
                            "--max-connections", "2"});
    ASSERT_GT(backend.port(), 0);
    const int first = connect_to(backend.port());
    const int second = connect_to(backend.port());
    EXPECT_TRUE(gwtest::write_all(first, "exa"));
    EXPECT_TRUE(gwtest::write_all(second, "do"));
    // The kernel hands connections over in the order they were made, so this one is the
    // third whatever the timing; it is read to its end too, then refused.
    EXPECT_EQ(ask(backend.port(), std::string(100000, 'q')),
              "too many connections, try again later\n");
    EXPECT_TRUE(gwtest::write_all(first, "mple\0"s));
    EXPECT_EQ(finish(first), "https://www.example.org/");
    // The first one's slot is free again once its answer has arrived.
    EXPECT_EQ(ask(backend.port(), "docs\0"s), "https://www.example.org/docs");
    EXPECT_TRUE(gwtest::write_all(second, "cs\0"s));
    EXPECT_EQ(finish(second), "https://www.example.org/docs");
}

TEST(SampleBackend, SilentConnectionIsAnsweredAndDropped)
{
    TempDir dir;
    RunningBackend backend({"--links", dir.write("links", TEST_LINKS), "--listen", "127.0.0.1:0",
                            "--idle-timeout", "1"});
    ASSERT_GT(backend.port(), 0);
    const int fd = connect_to(backend.port());
    EXPECT_TRUE(gwtest::write_all(fd, "exam"));
    char buffer[256] = {};
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
              "timed out waiting for the end of the request\n");
    EXPECT_EQ(recv(fd, buffer, sizeof buffer, 0), 0);
    close(fd);
}

// The gateway connects before it reads the body, so the connection is silent for as long as
// the client takes to upload; without --idle-timeout that must never end it. The backend runs on
// a clock 40 times as fast as real time: a second of silence is 40 s of its own, beyond the 30 s
// timer that once was the default. With --idle-timeout 30 the same clock must end the silence
// within the guard time, which shows that the clock does run fast.
TEST(SampleBackend, ConnectionSilentDuringASlowUploadIsStillAnswered)
{
    constexpr int SILENCE_MS = 1000;
    // ASan insists on coming first among the libraries; a preloaded one comes before it.
    const std::vector<std::string> fast_clock = {"LD_PRELOAD=" FAST_CLOCK_LIBRARY,
                                                 "FAST_CLOCK_SPEEDUP=40",
                                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
    TempDir dir;
    const std::string links = dir.write("links", TEST_LINKS);
    {
        RunningBackend timed({"--links", links, "--listen", "127.0.0.1:0", "--idle-timeout", "30"},
                             fast_clock);
        ASSERT_GT(timed.port(), 0);
        const int fd = connect_to(timed.port());
        EXPECT_TRUE(gwtest::write_all(fd, "exa"));
        const auto start = std::chrono::steady_clock::now();
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, HANG_GUARD_MS), 1) << "30 s on the fast clock never came";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "the backend's clock does not run fast";
        close(fd);
    }
    RunningBackend backend({"--links", links, "--listen", "127.0.0.1:0"}, fast_clock);
    ASSERT_GT(backend.port(), 0);
    const int fd = connect_to(backend.port());
    EXPECT_TRUE(gwtest::write_all(fd, "exa"));
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, SILENCE_MS), 0) << "the backend answered or closed a silent request";
    EXPECT_TRUE(gwtest::write_all(fd, "mple\0"s));
    EXPECT_EQ(finish(fd), "https://www.example.org/");
}

TEST(SampleBackend, ListensOnIpv6Loopback)
{
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    const bool have_v6 =
        probe != -1 && bind(probe, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0;
    if (probe != -1)
        close(probe);
    if (!have_v6)
        GTEST_SKIP() << "no IPv6 loopback here";
    TempDir dir;
    RunningBackend backend({"--links", dir.write("links", TEST_LINKS), "--listen", "[::1]:0"});
    ASSERT_GT(backend.port(), 0);
    EXPECT_EQ(backend.line(), "listening on [::1]:" + std::to_string(backend.port()));
    EXPECT_EQ(ask(backend.port(), "example\0"s, AF_INET6), "https://www.example.org/");
}

TEST(SampleBackend, ReadinessLineNamesTheRealPort)
{
    TempDir dir;
    RunningBackend backend({"--links", dir.write("links", TEST_LINKS), "--listen", "127.0.0.1:0"});
    ASSERT_GT(backend.port(), 0);
    EXPECT_EQ(backend.line(), "listening on 127.0.0.1:" + std::to_string(backend.port()));
}

struct BadStart {
    std::vector<std::string> args; // "LINKS" stands for a file holding links_text
    std::string links_text;
    std::string message; // part of what stderr must say
};

TEST(SampleBackend, BadFlagsAndLinksFilesExitWithStatus2)
{
    TempDir dir;
    const std::vector<BadStart> table = {
        {{}, "", "--links FILE is required"},
        {{"--links"}, "", "--links needs a value"},
        {{"--links", "LINKS", "--verbose"}, TEST_LINKS, "unknown argument '--verbose'"},
        {{"--links", "LINKS", "--max-connections", "0"}, TEST_LINKS, "--max-connections takes"},
        {{"--links", "LINKS", "--idle-timeout", "5s"}, TEST_LINKS, "--idle-timeout takes"},
        {{"--links", "no-such-file"}, "", "cannot open links file"},
        {{"--links", "LINKS"}, "example\n", ":1: expected 'name URL'"},
        {{"--links", "LINKS"}, "# c\nx https://a/ extra\n", ":2: expected 'name URL'"},
        {{"--links", "LINKS"}, "x https://a/\nx https://b/\n", ":2: duplicate name"},
        {{"--links", "LINKS"}, "x ftp://a/\n", ":1: a URL starts with http:// or https://"},
        {{"--links", "LINKS"}, "x\x01y https://a/\n", ":1: a name is at most"},
        {{"--links", "LINKS", "--listen", "127.0.0.1"}, TEST_LINKS, "expected ADDR:PORT"},
        {{"--links", "LINKS", "--listen", "127.0.0.1:65536"}, TEST_LINKS, "from 0 to 65535"},
        {{"--links", "LINKS", "--listen", "localhost:80"}, TEST_LINKS, "not a numeric IPv4"},
        {{"--links", "LINKS", "--listen", "::1:80"}, TEST_LINKS, "not a numeric IPv4"},
        {{"--links", "LINKS", "--listen", "[::1]"}, TEST_LINKS, "expected [IPv6]:PORT"},
    };
    for (const BadStart &bad : table) {
        std::vector<std::string> args = bad.args;
        for (std::string &a : args)
            if (a == "LINKS")
                a = dir.write("links", bad.links_text);
        const gwtest::StartedProcess p = spawn_backend(args);
        const std::string err = read_to_end(p.err);
        EXPECT_EQ(read_to_end(p.out), "") << bad.message;
        EXPECT_EQ(wait_exit(p.pid), 2) << bad.message;
        EXPECT_NE(err.find(bad.message), std::string::npos) << err;
        close(p.out);
        close(p.err);
    }
}

TEST(SampleBackend, BusyPortIsReportedWithStatus1)
{
    TempDir dir;
    RunningBackend holder({"--links", dir.write("links", TEST_LINKS), "--listen", "127.0.0.1:0"});
    ASSERT_GT(holder.port(), 0);
    const gwtest::StartedProcess p =
        spawn_backend({"--links", dir.write("links", TEST_LINKS), "--listen",
                       "127.0.0.1:" + std::to_string(holder.port())});
    const std::string err = read_to_end(p.err);
    EXPECT_EQ(read_to_end(p.out), "");
    EXPECT_EQ(wait_exit(p.pid), 1);
    EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
    close(p.out);
    close(p.err);
}

} // namespace
