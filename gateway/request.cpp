// Length parsing, body intake and payload choice for one request.
#include "request.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool parse_declared_length(const char *text, std::int64_t *length)
{
    // errno is cleared so that ERANGE can only come from this conversion.
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value <= 0)
        return false;
    *length = value;
    return true;
}

// Reads until want bytes arrived, input ended or read failed; returns the count read. A
// standard input left non-blocking says EAGAIN while the body is still coming: that is waited
// for, not taken for its end.
static std::size_t read_up_to(int fd, char *buffer, std::size_t want)
{
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = read(fd, buffer + got, want - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd input{fd, POLLIN, 0};
            if (poll(&input, 1, -1) < 0 && errno != EINTR)
                break;
        } else if (r == 0 || errno != EINTR) {
            break;
        }
    }
    return got;
}

std::size_t read_body(int fd, char *body, std::size_t n)
{
    return read_up_to(fd, body, n);
}

std::size_t discard_body(int fd, std::size_t n)
{
    char scratch[16384];
    std::size_t dropped = 0;
    while (dropped < n) {
        const std::size_t want = n - dropped < sizeof scratch ? n - dropped : sizeof scratch;
        const std::size_t got = read_up_to(fd, scratch, want);
        dropped += got;
        if (got < want)
            break;
    }
    return dropped;
}

void drop_queued_input(int fd)
{
    // A Unix socket closed with input unread resets its peer, and the server then loses the
    // page (Apache's mod_cgid): once its reading side is shut down, what the server sent is read
    // to the end without waiting. A pipe is read for as long as it has bytes there now.
    char scratch[16384];
    const bool socket = shutdown(fd, SHUT_RD) == 0;
    for (;;) {
        pollfd input{fd, POLLIN, 0};
        if (!socket && (poll(&input, 1, 0) <= 0 || (input.revents & POLLIN) == 0))
            return;
        const ssize_t r = read(fd, scratch, sizeof scratch);
        if (r == 0 || (r < 0 && errno != EINTR))
            return;
    }
}

std::size_t payload_offset(const char *body)
{
    const char *equals = std::strchr(body, '=');
    return equals == nullptr ? 0 : static_cast<std::size_t>(equals - body) + 1;
}
