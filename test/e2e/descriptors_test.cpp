// What the gateway makes of the descriptors a web server hands it: closed standard streams,
// inherited descriptors of the server's own, a non-blocking standard input.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

} // namespace
