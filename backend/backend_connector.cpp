// Connects a stream socket to a numeric IPv4 address, else a numeric IPv6 address.
#include "backend_connector.h"

#include "build_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

// Each connection that leaves a socket in TIME_WAIT ties up its four-tuple for a second on the
// loopback (tcp_tw_reuse) and a table entry for a minute: more source addresses take turns
// where one runs out of ports, as many as the table holds.
static int planned_sources = 0; // 0: not read yet
static unsigned next_source = 0;
// A kernel or a confinement that refuses the source's bind, or a loopback that cannot connect
// from it, gets the plain connect from then on.
static bool sources_off = false;

// Creates a socket of the record's family and connects it; closes it again on failure. A
// non-blocking socket's connect that is still under way is no failure. With a source address,
// the socket is bound to it first, its port left for the connect to pick (binding port 0
// outright would search the ports in bind, for any destination).
static int connect_record(int family, const sockaddr *record, socklen_t length, int flags,
                          const sockaddr_in *source)
{
    const int fd = socket(family, SOCK_STREAM | flags, 0);
    if (fd == -1)
        return -1;
    bool bound = false;
    if (source != nullptr && !sources_off) {
        const int on = 1;
        bound = setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) == 0 &&
                bind(fd, reinterpret_cast<const sockaddr *>(source), sizeof *source) == 0;
        sources_off = !bound;
    }
    if (connect(fd, record, length) == -1 &&
        ((flags & SOCK_NONBLOCK) == 0 || errno != EINPROGRESS)) {
        close(fd);
        // A source that binds but cannot connect fails at once (ENETUNREACH where the loopback
        // holds 127.0.0.1/32 alone and non-local binds are allowed): the plain connect is
        // tried, and where it succeeds the source was at fault.
        if (!bound)
            return -1;
        const int plain = connect_record(family, record, length, flags, nullptr);
        sources_off = plain != -1;
        return plain;
    }
    return fd;
}

// Up to two numbers, separated by blanks, from a small file of /proc/sys; false when it cannot
// be read or the numbers are not there. By hand, as strtol costs a CGI request more.
static bool read_numbers(const char *path, long *numbers, int count)
{
    char text[64];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const ssize_t length = read(fd, text, sizeof text);
    close(fd);
    ssize_t at = 0;
    for (int i = 0; i < count; ++i) {
        while (at < length && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        const ssize_t first = at;
        long value = 0;
        while (at < length && text[at] >= '0' && text[at] <= '9' && value < 100000000)
            value = value * 10 + (text[at++] - '0');
        if (at == first)
            return false;
        numbers[i] = value;
    }
    return true;
}

int source_count(long ports, long buckets)
{
    if (ports <= 0 || buckets <= 0)
        return 1;
    const long fits = buckets / 8 * 7 / ports;
    return fits < 1 ? 1 : fits > 8 ? 8 : static_cast<int>(fits);
}

int plan_backend_sources()
{
    if (planned_sources != 0)
        return planned_sources;
    long range[2] = {};
    long buckets = 0;
    planned_sources = 1;
    if (read_numbers("/proc/sys/net/ipv4/ip_local_port_range", range, 2) &&
        read_numbers("/proc/sys/net/ipv4/tcp_max_tw_buckets", &buckets, 1))
        planned_sources = source_count(range[1] - range[0] + 1, buckets);
    // Processes begin their turns at different sources, since a CGI process makes one
    // connection only: the PID and the clock's nanoseconds (the vDSO's, no system call), as a
    // server may use up the same number of PIDs for every request; scaled to the count by the
    // high bits of their Fibonacci hash.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint32_t hash =
        (static_cast<std::uint32_t>(getpid()) ^ static_cast<std::uint32_t>(now.tv_nsec)) *
        2654435761U;
    next_source = static_cast<unsigned>(
        (static_cast<std::uint64_t>(hash) * static_cast<unsigned>(planned_sources)) >> 32);
    return planned_sources;
}

// The connect of both entries: IPv4 first, then IPv6, with the socket flags given. With
// `sources`, an IPv4 loopback backend is reached from 127.0.0.1 + k, k taking turns over the
// planned sources; k = 0 is the kernel's own choice of 127.0.0.1, with no bind.
static int connect_numeric(const char *address, int port, int flags, bool sources)
{
    sockaddr_in v4;
    sockaddr_in6 v6;
    std::memset(&v4, 0, sizeof v4);
    std::memset(&v6, 0, sizeof v6);
    const auto net_port = htons(static_cast<std::uint16_t>(port));

    if (inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = net_port;
        sockaddr_in source;
        const sockaddr_in *from = nullptr;
        if (sources && (ntohl(v4.sin_addr.s_addr) >> 24) == 127) {
            const auto count = static_cast<unsigned>(plan_backend_sources());
            const unsigned k = next_source++ % count;
            if (k != 0) {
                std::memset(&source, 0, sizeof source);
                source.sin_family = AF_INET;
                source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + k);
                from = &source;
            }
        }
        return connect_record(AF_INET, reinterpret_cast<const sockaddr *>(&v4), sizeof v4, flags,
                              from);
    }
    if (inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = net_port;
        return connect_record(AF_INET6, reinterpret_cast<const sockaddr *>(&v6), sizeof v6, flags,
                              nullptr);
    }
    return -1;
}

// Returns a connected descriptor, or -1 when the address is not numeric or the connect fails.
int connect_backend(const char *address, int port)
{
    return connect_numeric(address, port, 0, false);
}

int start_backend_connect(const char *address, int port)
{
    return connect_numeric(address, port, SOCK_NONBLOCK | SOCK_CLOEXEC, BACKEND_SOURCES);
}

ssize_t send_to_backend(int fd, const char *bytes, std::size_t length)
{
    // MSG_MORE: the shutdown follows at once, so the last bytes leave with the FIN in one
    // segment.
    return send(fd, bytes, length, MSG_NOSIGNAL | MSG_MORE);
}
