// What the gateway makes of the descriptors a web server hands it: closed standard streams,
// inherited descriptors of the server's own, a non-blocking standard input, an input that is
// never ended.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::string_literals;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

void expect_clean_exit(const gwtest::CgiResult &result, int status)
{
    ASSERT_FALSE(result.timed_out) << "the gateway hung and was killed";
    ASSERT_TRUE(result.exited) << "killed by signal " << result.signal;
    EXPECT_EQ(result.exit_status, status);
}

// A socket of the gateway's own would take a closed descriptor's number: as standard input it
// read its "body" from the backend, as standard output it wrote the page into the backend.
TEST(ClosedStream, StandardInputClosedReadsAnEmptyBody)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    gwtest::ChildDescriptors closed_in;
    closed_in.in = gwtest::CLOSED;
    const gwtest::CgiResult result = gwtest::run_cgi(gateway(), gwtest::post("7"), {}, closed_in);
    const gwtest::PeerRecord record = peer.finish();
    expect_clean_exit(result, 0);
    EXPECT_TRUE(gwtest::same_bytes(result.out, gwtest::page("stored")));
    EXPECT_TRUE(gwtest::same_bytes(record.received, std::string(8, '\0')));
    EXPECT_TRUE(record.saw_eof);
}

// The fatal 500 of a refused body buffer ends the process with the connection still open, so a
// page written to a socket in standard output's place would reach the backend.
TEST(ClosedStream, StandardOutputClosedKeepsThePageOffTheBackend)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    gwtest::ChildDescriptors closed_out;
    closed_out.out = gwtest::CLOSED;
    gwtest::BodyDelivery body;
    body.bytes = "k=value";
    const gwtest::CgiResult result =
        gwtest::run_cgi(gateway(), gwtest::post("9223372036854775807"), body, closed_out);
    const gwtest::PeerRecord record = peer.finish();
    expect_clean_exit(result, 1);
    EXPECT_EQ(record.connections, 1);
    EXPECT_TRUE(gwtest::same_bytes(record.received, ""));
}

// Where no /dev/null can be opened, a closed stream cannot be made safe: the gateway ends at
// once, writes nothing and connects to nothing.
TEST(ClosedStream, NoDevNullEndsBeforeAnything)
{
    // unshare -m makes every mount private, which fails where / is no mount point (a chroot).
    if (std::system("unshare -m -- true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace of the test's own here (unshare -m fails, as in a "
                        "chroot whose / is no mount point)";
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    gwtest::ChildDescriptors closed_in;
    closed_in.in = gwtest::CLOSED;
    const gwtest::CgiResult result = gwtest::run_command(
        {"unshare", "-m", "--", "sh", "-c", "mount -t tmpfs none /dev && exec \"$0\"", gateway()},
        gwtest::post("7"), {}, closed_in);
    const gwtest::PeerRecord record = peer.finish();
    ASSERT_EQ(result.err, "") << "the mount namespace could not be set up";
    expect_clean_exit(result, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(record.connections, 0);
}

// fcgiwrap leaves its FastCGI connection to nginx open as descriptor 3 of the gateway: it is
// closed at start, long before the request is done, and nothing is ever written to it.
TEST(InheritedDescriptor, IsClosedAtStartAndNeverWritten)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    int server_side[2];
    ASSERT_EQ(pipe2(server_side, O_CLOEXEC), 0);
    gwtest::ChildDescriptors handed;
    handed.extra = {server_side[1]};
    const gwtest::StartedProcess process =
        gwtest::start_process({gateway()}, gwtest::post("7"), handed);
    close(server_side[1]);

    // The gateway connects before it reads the body; by then it is past its start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!peer.accepted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(peer.accepted());
    pollfd hangup{server_side[0], POLLIN, 0};
    const bool closed = poll(&hangup, 1, 0) == 1 && (hangup.revents & POLLHUP) != 0;
    char byte = 0;
    EXPECT_TRUE(closed && read(server_side[0], &byte, 1) == 0)
        << "the descriptor is still open, or was written";
    int status = 0;
    EXPECT_EQ(waitpid(process.pid, &status, WNOHANG), 0) << "the gateway ended instead";

    EXPECT_TRUE(gwtest::write_all(process.in, "k=value"));
    close(process.in);
    std::string out;
    char buffer[4096];
    ssize_t r;
    while ((r = read(process.out, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(r));
    close(process.out);
    close(process.err);
    waitpid(process.pid, &status, 0);
    close(server_side[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(gwtest::same_bytes(out, gwtest::page("stored")));
    EXPECT_TRUE(gwtest::same_bytes(peer.finish().received, "value\0"s));
}

// A standard input left in non-blocking mode says EAGAIN while the body is still on its way;
// the gateway waits for the rest instead of sending zeros in its place.
TEST(NonBlockingInput, WaitsForTheWholeBody)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(input[0], F_SETFL, O_NONBLOCK), 0);
    const std::string body = "k=first-part+second-part";
    std::thread sender([&] {
        gwtest::write_all(input[1], body.substr(0, 13));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gwtest::write_all(input[1], body.substr(13));
        close(input[1]);
    });
    gwtest::ChildDescriptors nonblocking;
    nonblocking.in = input[0];
    const gwtest::CgiResult result =
        gwtest::run_cgi(gateway(), gwtest::post(std::to_string(body.size())), {}, nonblocking);
    sender.join();
    close(input[0]);
    const gwtest::PeerRecord record = peer.finish();
    expect_clean_exit(result, 0);
    EXPECT_TRUE(gwtest::same_bytes(result.out, gwtest::page("stored")));
    EXPECT_TRUE(gwtest::same_bytes(record.received, "first-part+second-part\0"s));
}

// Reads fd to its end, or until `limit` passes; the bytes, and whether the end came in time
// (false also on a read error, whose errno is kept in *error).
bool read_to_end(int fd, std::chrono::milliseconds limit, std::string *out, int *error)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1)
            return false;
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r == 0)
            return true;
        if (r < 0) {
            *error = errno;
            return false;
        }
        out->append(buffer, static_cast<std::size_t>(r));
    }
}

// The exit status of a process that should have ended by now: -1 when it has not (it is then
// killed by its PID) or did not exit.
int ended_status(pid_t pid)
{
    int status = 0;
    pid_t ended = 0;
    gwtest::within(gwtest::at_once(), [&] {
        if (ended == 0)
            ended = waitpid(pid, &status, WNOHANG);
        return ended == pid;
    });
    if (ended != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Servers that pass a body without a length (Tomcat, Yaws, mini_httpd, Python's http.server)
// may keep the input open after it: the 400 comes at once, not at an end of input that never
// comes, and the input is still open when it does.
TEST(UnmeasuredInput, PipeKeptOpenGetsThe400AtOnce)
{
    for (const char *length : {"", "abc"}) {
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        ASSERT_TRUE(gwtest::write_all(input[1], "k=part of a body"));
        gwtest::ChildDescriptors handed;
        handed.in = input[0];
        std::vector<std::string> environment = {"REQUEST_METHOD=POST"};
        if (*length != '\0')
            environment.push_back("CONTENT_LENGTH="s + length);
        const gwtest::StartedProcess process =
            gwtest::start_process({gateway()}, environment, handed);
        close(input[0]);
        std::string out;
        int error = 0;
        EXPECT_TRUE(read_to_end(process.out, gwtest::at_once(), &out, &error))
            << "no page while the input stays open (length '" << length << "')";
        EXPECT_EQ(ended_status(process.pid), 1);
        EXPECT_TRUE(gwtest::same_bytes(out, gwtest::e400()));
        close(input[1]);
        close(process.out);
        close(process.err);
    }
}

// Apache's mod_cgid hands the script one Unix socket as its input and output, and passes a
// chunked body without a length. The page comes at once and whole, with no reset (a socket
// closed with input unread resets its peer, and the server then loses the page), and what the
// server writes afterwards fails at once instead of waiting unread.
TEST(UnmeasuredInput, SharedSocketGetsThe400WithoutAReset)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int server = pair[0];
    ASSERT_TRUE(gwtest::write_all(server, std::string(50000, 'x')));
    gwtest::ChildDescriptors handed;
    handed.in = pair[1];
    handed.out = pair[1];
    const gwtest::StartedProcess process =
        gwtest::start_process({gateway()}, {"REQUEST_METHOD=POST"}, handed);
    close(pair[1]);
    std::string out;
    int error = 0;
    EXPECT_TRUE(read_to_end(server, gwtest::at_once(), &out, &error))
        << "no orderly end of the page: " << (error != 0 ? std::strerror(error) : "time-out");
    EXPECT_EQ(ended_status(process.pid), 1);
    EXPECT_TRUE(gwtest::same_bytes(out, gwtest::e400()));
    EXPECT_FALSE(gwtest::write_all(server, "more of the body"));
    close(server);
    close(process.err);
}

} // namespace
