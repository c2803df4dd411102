// connect_backend against listeners in the test's own network namespace.
#include "backend_connector.h"
#include "harness.h"
#include "io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace
{

// The build's backend port: the test has a network namespace of its own, so the port is free.
const int PORT = gwtest::backend_port();

// Closes a descriptor when a test ends, also after a failed ASSERT, so the next test can bind.
class Closer
{
  public:
    explicit Closer(int fd) : fd_(fd)
    {
    }
    ~Closer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Closer(const Closer &) = delete;
    Closer &operator=(const Closer &) = delete;
    int get() const
    {
        return fd_;
    }

  private:
    int fd_;
};

int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

TEST(Connector, Ipv4ReachesListenerWithPortInNetworkOrder)
{
    const int listener = gwtest::listen_tcp("127.0.0.1", PORT);
    const Closer listener_closer(listener);
    ASSERT_NE(listener, -1) << std::strerror(errno);
    const int fd = connect_backend("127.0.0.1", PORT);
    const Closer fd_closer(fd);
    ASSERT_GE(fd, 0);

    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length), 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&peer);
    const auto *port = reinterpret_cast<const unsigned char *>(&v4->sin_port);
    EXPECT_EQ(port[0], (PORT >> 8) & 0xFF);
    EXPECT_EQ(port[1], PORT & 0xFF);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr), INADDR_LOOPBACK);

    const Closer served(accept(listener, nullptr, nullptr));
    EXPECT_GE(served.get(), 0) << "the listener saw no connection";
}

TEST(Connector, Ipv6ReachesListener)
{
    const int listener = gwtest::listen_tcp("::1", PORT);
    const Closer listener_closer(listener);
    if (listener == -1 && errno == EADDRNOTAVAIL)
        GTEST_SKIP() << "::1 is not configured on lo in this network";
    ASSERT_NE(listener, -1) << std::strerror(errno);
    const int fd = connect_backend("::1", PORT);
    const Closer fd_closer(fd);
    ASSERT_GE(fd, 0);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length), 0);
    EXPECT_EQ(peer.ss_family, AF_INET6);
    const Closer served(accept(listener, nullptr, nullptr));
    EXPECT_GE(served.get(), 0);
}

// Names and short forms are never resolved, even with a listener where they would lead.
TEST(Connector, NonNumericAddressGivesMinusOneWithoutDescriptor)
{
    const Closer listener(gwtest::listen_tcp("127.0.0.1", PORT));
    ASSERT_NE(listener.get(), -1) << std::strerror(errno);
    for (const char *address : {"localhost", "127.1", "", "127.0.0.1 "}) {
        const int before = open_descriptors();
        EXPECT_EQ(connect_backend(address, PORT), -1) << '"' << address << '"';
        EXPECT_EQ(open_descriptors(), before) << '"' << address << '"';
    }
}

TEST(Connector, NothingListeningGivesMinusOneWithoutDescriptor)
{
    for (const char *address : {"127.0.0.1", "::1"}) {
        const int before = open_descriptors();
        EXPECT_EQ(connect_backend(address, PORT), -1) << address;
        EXPECT_EQ(open_descriptors(), before) << address;
    }
}

// As many source addresses as the TIME_WAIT table holds a socket for on each of their ports,
// leaving an eighth of it: four at Debian's default range and table, one (the connect of old)
// once the range is widened, never more than eight, one when the settings cannot be read.
TEST(Connector, SourceCountFitsTheTimeWaitTable)
{
    struct Case {
        long ports;
        long buckets;
        int sources;
    };
    for (const Case &c :
         {Case{28232, 131072, 4}, Case{64512, 131072, 1}, Case{28232, 16384, 1},
          Case{28232, 262144, 8}, Case{1000, 131072, 8}, Case{0, 131072, 1}, Case{28232, 0, 1}}) {
        EXPECT_EQ(source_count(c.ports, c.buckets), c.sources) << c.ports << " " << c.buckets;
    }
}

// The local IPv4 address of a connected (or connecting) socket, in host order.
std::uint32_t local_address(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length), 0);
    return ntohl(local.sin_addr.s_addr);
}

// A responder's connections to an IPv4 loopback backend come from 127.0.0.1 .. 127.0.0.N in
// turn, N as planned from this namespace's settings (unless the build turns the sources off);
// a CGI process's plain connect always from 127.0.0.1.
TEST(Connector, LoopbackConnectionsTakeTheSourcesInTurn)
{
    const int listener = gwtest::listen_tcp("127.0.0.1", PORT);
    const Closer listener_closer(listener);
    ASSERT_NE(listener, -1) << std::strerror(errno);
    const auto count =
        gwtest::backend_sources() ? static_cast<std::uint32_t>(plan_backend_sources()) : 1U;
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < 2 * count + 1; ++i) {
        const Closer fd(start_backend_connect("127.0.0.1", PORT));
        ASSERT_GE(fd.get(), 0);
        const std::uint32_t source = local_address(fd.get()) - INADDR_LOOPBACK;
        EXPECT_LT(source, count);
        if (i > 0) {
            EXPECT_EQ(source, (previous + 1) % count) << "connection " << i;
        }
        previous = source;
        const Closer served(accept(listener, nullptr, nullptr));
        EXPECT_GE(served.get(), 0);
        const Closer plain(connect_backend("127.0.0.1", PORT));
        ASSERT_GE(plain.get(), 0);
        EXPECT_EQ(local_address(plain.get()), INADDR_LOOPBACK) << "the plain connect";
        const Closer served_plain(accept(listener, nullptr, nullptr));
        EXPECT_GE(served_plain.get(), 0);
    }
}

// Where the source address is not local (the loopback holds 127.0.0.1/32 alone), every
// connection still connects, from 127.0.0.1 as before. Each case is a process of its own, as the
// connector gives up its sources for good on the first failure.
void expect_plain_connects_without_local_sources(const char *nonlocal_binds)
{
    if (plan_backend_sources() < 2 || !gwtest::backend_sources())
        GTEST_SKIP() << "one source address planned here: nothing to bind";
    if (geteuid() != 0 || std::system("ip addr add 127.0.0.1/32 dev lo 2>/dev/null && "
                                      "ip addr del 127.0.0.1/8 dev lo 2>/dev/null") != 0)
        GTEST_SKIP() << "the loopback's addresses cannot be changed here";
    std::ofstream("/proc/sys/net/ipv4/ip_nonlocal_bind") << nonlocal_binds;
    const int listener = gwtest::listen_tcp("127.0.0.1", PORT);
    const Closer listener_closer(listener);
    ASSERT_NE(listener, -1) << std::strerror(errno);
    for (int i = 0; i < 2 * plan_backend_sources(); ++i) {
        const Closer fd(start_backend_connect("127.0.0.1", PORT));
        ASSERT_GE(fd.get(), 0) << "connection " << i;
        EXPECT_EQ(local_address(fd.get()), INADDR_LOOPBACK) << "connection " << i;
        const Closer served(accept(listener, nullptr, nullptr));
        EXPECT_GE(served.get(), 0);
    }
}

// The source's bind is refused.
TEST(Connector, RefusedSourceBindFallsBackToThePlainConnect)
{
    expect_plain_connects_without_local_sources("0");
}

// Non-local binds allowed: the bind succeeds, and the connect from it fails at once.
TEST(Connector, SourceThatCannotConnectFallsBackToThePlainConnect)
{
    expect_plain_connects_without_local_sources("1");
}

} // namespace
