// The container's entry: binds the FastCGI Unix socket and runs the gateway on it as descriptor 0.
// A container runtime starts its process with /dev/null or a pipe on descriptor 0, and no
// runtime hands a container a listening socket the way a socket unit or spawn-fcgi does. This
// program does that one step and then replaces itself with the gateway, so the gateway is the
// container's process (PID 1, the one the runtime signals and watches) and nothing of the
// launcher stays behind.
#include "pod.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

int complain(const char *what, const char *path)
{
    std::fprintf(stderr, "cgi-gateway-pod: %s %s: %s\n", what, path, std::strerror(errno));
    return POD_FAILED;
}

// A socket file left by an earlier run of the container (its volume outlives the process) is
// removed; a socket that still accepts belongs to a live responder and is kept, as is any other
// file at the path: the bind then fails.
void remove_stale_socket(const sockaddr_un &address)
{
    struct stat status {
    };
    if (lstat(address.sun_path, &status) != 0 || !S_ISSOCK(status.st_mode))
        return;
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe == -1)
        return;
    const bool live =
        connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    if (!live)
        unlink(address.sun_path);
}

} // namespace

int launch(const char *path, char **program)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path[0] == '\0' || std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "cgi-gateway-pod: socket path must have 1 to %zu bytes\n",
                     sizeof address.sun_path - 1);
        return POD_USAGE;
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);

    // Not close-on-exec: this descriptor is what the gateway inherits.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1)
        return complain("cannot make a socket for", path);
    remove_stale_socket(address);
    // The web server in the next container runs under the same group: the socket is the
    // group's to connect to, and nobody else's.
    const mode_t previous = umask(0117);
    const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    umask(previous);
    if (bound != 0)
        return complain("cannot bind", path);
    if (listen(fd, SOMAXCONN) != 0)
        return complain("cannot listen on", path);
    if (fd != STDIN_FILENO) {
        if (dup2(fd, STDIN_FILENO) != STDIN_FILENO)
            return complain("cannot put on descriptor 0 the socket", path);
        close(fd);
    }
    execv(program[0], program);
    return complain("cannot run", program[0]);
}
