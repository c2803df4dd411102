// Connects a stream socket to a numeric IPv4 address, else a numeric IPv6 address.
#include "backend_connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Creates a socket of the record's family and connects it; closes it again on failure. A
// non-blocking socket's connect that is still under way is no failure.
static int connect_record(int family, const sockaddr *record, socklen_t length, int flags)
{
    const int fd = socket(family, SOCK_STREAM | flags, 0);
    if (fd == -1)
        return -1;
    if (connect(fd, record, length) == -1 &&
        ((flags & SOCK_NONBLOCK) == 0 || errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The connect of both entries: IPv4 first, then IPv6, with the socket flags given.
static int connect_numeric(const char *address, int port, int flags)
{
    sockaddr_in v4;
    sockaddr_in6 v6;
    std::memset(&v4, 0, sizeof v4);
    std::memset(&v6, 0, sizeof v6);
    const auto net_port = htons(static_cast<std::uint16_t>(port));

    if (inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = net_port;
        return connect_record(AF_INET, reinterpret_cast<const sockaddr *>(&v4), sizeof v4, flags);
    }
    if (inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = net_port;
        return connect_record(AF_INET6, reinterpret_cast<const sockaddr *>(&v6), sizeof v6, flags);
    }
    return -1;
}

// Returns a connected descriptor, or -1 when the address is not numeric or the connect fails.
int connect_backend(const char *address, int port)
{
    return connect_numeric(address, port, 0);
}

int start_backend_connect(const char *address, int port)
{
    return connect_numeric(address, port, SOCK_NONBLOCK | SOCK_CLOEXEC);
}
