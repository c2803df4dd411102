// Whole writes, listening and connecting sockets, and process start for the tests.
#include "io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace gwtest
{
namespace
{

// Fills storage with address:port; the length of the record, or 0 when the text is not numeric.
socklen_t socket_address(const std::string &address, int port, sockaddr_storage *storage)
{
    *storage = sockaddr_storage{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        return sizeof *v4;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(storage);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        return sizeof *v6;
    }
    // A host name such as "localhost" fails both parses and ends here, since no name lookup is
    // done.
    return 0;
}

// A stream socket of the address's family, with storage and length set to address:port; -1
// with errno EINVAL when the address is not numeric.
int socket_for(const std::string &address, int port, sockaddr_storage *storage, socklen_t *length,
               int flags = 0)
{
    *length = socket_address(address, port, storage);
    if (*length == 0) {
        errno = EINVAL;
        return -1;
    }
    // Close-on-exec keeps this socket out of processes begun by start_process, unless it is handed
    // over through their ChildDescriptors.
    return socket(storage->ss_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
}

// Closes fd on a failure path without losing the failure's errno; returns -1.
int close_keeping_errno(int fd)
{
    // close may itself set errno, which callers read to learn why bind, listen or connect failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

void set_nonblocking(int fd)
{
    // The current flags are read first because F_SETFL replaces the whole set.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool write_all(int fd, std::string_view data)
{
    int type = 0;
    socklen_t length = sizeof type;
    // On a pipe getsockopt fails, which selects plain write, as send works on sockets only.
    // MSG_NOSIGNAL has no counterpart there, so a pipe without a reader still raises SIGPIPE
    // unless the process ignores it.
    const bool is_socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
    while (!data.empty()) {
        const ssize_t r = is_socket ? send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                    : write(fd, data.data(), data.size());
        // If 4 of 10 bytes are taken, the view shrinks to the other 6 and the loop goes on. On a
        // non-blocking descriptor a full buffer (EAGAIN) returns false, possibly after part of the
        // data has gone out.
        if (r > 0)
            data.remove_prefix(static_cast<std::size_t>(r));
        else if (!(r < 0 && errno == EINTR))
            return false;
    }
    return true;
}

int listen_tcp(const std::string &address, int port, int backlog)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    const int fd = socket_for(address, port, &storage, &length);
    if (fd == -1)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Must precede bind: it confines the socket to IPv6, so that listening on "::" does not claim
    // the IPv4 port as well.
    if (storage.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0 ||
        listen(fd, backlog) != 0)
        return close_keeping_errno(fd);
    return fd;
}

int bound_port(int fd)
{
    // sockaddr_storage has room for either family, and ss_family then tells which record holds the
    // port. After a bind to port 0 this yields the number the kernel picked.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return -1;
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
}

int connect_tcp(const std::string &address, int port, bool wait)
{
    sockaddr_storage storage;
    socklen_t length = 0;
    const int fd = socket_for(address, port, &storage, &length, wait ? 0 : SOCK_NONBLOCK);
    if (fd == -1)
        return -1;
    // EINPROGRESS counts as success only for a non-blocking connect, whose outcome the caller has
    // yet to learn from the socket.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0 &&
        (wait || errno != EINPROGRESS))
        return close_keeping_errno(fd);
    return fd;
}

StartedProcess start_process(const std::vector<std::string> &words,
                             const std::vector<std::string> &environment,
                             const ChildDescriptors &descriptors)
{
    // exec wants mutable char pointers, so they point into these copies, which must not change
    // afterwards. All of it is built before fork because the child may not allocate.
    std::vector<std::string> words_copy = words;
    std::vector<char *> argv;
    argv.reserve(words_copy.size() + 1);
    for (std::string &word : words_copy)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = environment;
    std::vector<char *> envp;
    envp.reserve(env_copy.size() + 1);
    for (std::string &entry : env_copy)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // An end that stays -1 here is returned as -1, telling the caller that no pipe exists for that
    // stream.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2];
    if ((descriptors.in == PIPE && pipe2(in, O_CLOEXEC) != 0) ||
        (descriptors.out == PIPE && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // The child's own numbers for what it gets, so that the moves below cannot overwrite them.
    const int child_in = descriptors.in == PIPE ? in[0] : descriptors.in;
    const int child_out = descriptors.out == PIPE ? out[1] : descriptors.out;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == -1)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls here: the test process may have threads.
        signal(SIGPIPE, SIG_DFL);
        // The signal mask survives exec, so a signal blocked in the forking thread would stay
        // blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Sources are first copied to numbers from 100 up, clear of the targets 0 to 18. With
        // extra {4, 3}, a direct dup2(4, 3) would destroy the old 3 before it was used; through
        // copies both arrive intact.
        constexpr int ABOVE = 100;
        int lifted[16];
        const std::size_t extras = descriptors.extra.size() < 16 ? descriptors.extra.size() : 16;
        for (std::size_t i = 0; i < extras; ++i)
            lifted[i] = fcntl(descriptors.extra[i], F_DUPFD_CLOEXEC, ABOVE);
        const int lifted_in = child_in >= 0 ? fcntl(child_in, F_DUPFD_CLOEXEC, ABOVE) : -1;
        const int lifted_out = child_out >= 0 ? fcntl(child_out, F_DUPFD_CLOEXEC, ABOVE) : -1;
        // This comes before the other moves because err[1] was not lifted, and a dup2 onto 0, 1 or
        // 3 and up could overwrite it.
        dup2(err[1], STDERR_FILENO);
        if (lifted_in >= 0)
            dup2(lifted_in, STDIN_FILENO);
        else
            close(STDIN_FILENO);
        if (lifted_out >= 0)
            dup2(lifted_out, STDOUT_FILENO);
        else
            close(STDOUT_FILENO);
        // dup2 leaves close-on-exec off on its target, so these numbers survive exec while the
        // lifted copies vanish.
        for (std::size_t i = 0; i < extras; ++i)
            dup2(lifted[i], 3 + static_cast<int>(i));
        // execvpe searches PATH of the test process, so a launcher may be named bare.
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when exec fails, which the caller sees as exit status 127 and not as an
        // exception. _exit skips the exit handlers inherited from the test process.
        _exit(127);
    }
    // The parent drops the child's ends, or its reads of stdout and stderr would never reach end
    // of file and writes to an ended child's stdin would not fail with EPIPE.
    if (descriptors.in == PIPE)
        close(in[0]);
    if (descriptors.out == PIPE)
        close(out[1]);
    close(err[1]);
    // The caller now owns these descriptors and has to reap the pid.
    return {pid, in[1], out[0], err[0]};
}

} // namespace gwtest
