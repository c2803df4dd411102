// The fuzz harnesses' namespace, backend listener and the connections handed to the responder.
#include "fuzz_network.h"

#include "build_config.h"
#include "fastcgi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void broken(const char *what)
{
    // stderr is unbuffered, so the line is out before abort() ends the process without flushing
    // stdio.
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void own_network_namespace()
{
    // Opened before unshare(), since afterwards this path names the new namespace and the way back
    // would be lost. If the open fails, unshare() is not tried.
    const int started_in = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (started_in == -1 || unshare(CLONE_NEWNET) != 0) {
        close(started_in);
        return;
    }
    // Only a handle for the interface ioctls; made after unshare(), so "lo" means the new
    // namespace's loopback.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", sizeof loopback.ifr_name - 1);
    bool up = fd != -1 && ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
    // IFF_UP is added to the flags just read, keeping the others; if that read failed, `up` is
    // already false and nothing is written.
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    close(fd);
    // A new namespace starts with its loopback down, and a loopback backend could not be reached
    // there, so the process goes back.
    if (!up && setns(started_in, CLONE_NEWNET) != 0)
        broken("cannot return to the network namespace the harness started in");
    close(started_in);
}

int listen_as_backend()
{
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    socklen_t length = 0;
    sockaddr *address = nullptr;
    if (inet_pton(AF_INET, BACKEND_ADDRESS, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(BACKEND_PORT));
        address = reinterpret_cast<sockaddr *>(&v4);
        length = sizeof v4;
    } else if (inet_pton(AF_INET6, BACKEND_ADDRESS, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(BACKEND_PORT));
        address = reinterpret_cast<sockaddr *>(&v6);
        length = sizeof v6;
    }
    if (address == nullptr)
        broken("the build's backend address is not numeric");
    // A failed socket() gives -1, which bind() then refuses, so that case ends in the abort below
    // too.
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, address, length) != 0 || listen(fd, 64) != 0)
        broken("cannot listen where the backend would (run the harness in its own namespace)");
    return fd;
}

int adopted_connection()
{
    int pair[2];
    // Both ends are non-blocking: harness and responder take turns in one thread, so a blocking
    // call on either end could wait forever for the other.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        broken("socketpair");
    if (!adopt_connection(pair[1]))
        broken("the responder had no room for a connection");
    // The caller owns this end, and closing it is how the responder learns that its peer has gone.
    return pair[0];
}
