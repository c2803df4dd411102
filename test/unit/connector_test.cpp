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
#include <cstring>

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

} // namespace
