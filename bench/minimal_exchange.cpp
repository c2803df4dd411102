// The hand-minimal exchange: the gateway's page path with nothing else, built like the gateway.
// It connects to the backend, reads a body of up to 64 KiB, sends the value after its first '='
// and a zero byte, shuts down its side, makes one receive and writes the page in one write: no
// checks of the method or the length, no stdio, no allocation, no clean-up of descriptors.
// Against it the gateway's own cost per request shows.
// Usage: bench-minimal-exchange [one|request|request-number-first]
//   one      installs a single allow-all seccomp instruction once connected: what any filter
//            costs the kernel, whatever its program
//   request  installs the gateway's request filter there instead: its policy, with nothing else
//            of the gateway's around it
//   request-number-first  the same policy in the shape the request filter had before
#include "backend_connector.h"
#include "build_config.h"
#include "sandbox.h"

#include <linux/seccomp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    static const char head[] = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n";
    constexpr std::size_t HEAD = sizeof head - 1;
    static char body[65536];
    static char page[HEAD + 8192];
    const char *length_text = std::getenv("CONTENT_LENGTH");
    const long n = length_text == nullptr ? 0 : std::strtol(length_text, nullptr, 10);
    if (n <= 0 || n >= static_cast<long>(sizeof body))
        return 1;
    const int backend = connect_backend(BACKEND_ADDRESS, BACKEND_PORT);
    if (backend == -1)
        return 1;
    if (argc == 2) {
        FilterProgram program{};
        if (std::strcmp(argv[1], "request") == 0)
            build_request_filter(backend, &program);
        else if (std::strcmp(argv[1], "request-number-first") == 0)
            build_request_filter(backend, &program, FilterShape::number_first);
        else
            program = {{{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}}, 1};
        if (!install_filter(program))
            return 1;
    }
    for (long got = 0; got < n;) {
        const ssize_t r = read(STDIN_FILENO, body + got, static_cast<std::size_t>(n - got));
        if (r <= 0)
            break;
        got += r;
    }
    const char *equals =
        static_cast<const char *>(std::memchr(body, '=', static_cast<std::size_t>(n)));
    const char *value = equals == nullptr ? body : equals + 1;
    const auto length = static_cast<std::size_t>(body + n + 1 - value);
    if (send(backend, value, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        return 1;
    shutdown(backend, SHUT_WR);
    const ssize_t received = recv(backend, page + HEAD, sizeof page - HEAD, 0);
    if (received <= 0)
        return 1;
    std::memcpy(page, head, HEAD);
    const std::size_t size = HEAD + static_cast<std::size_t>(received);
    return write(STDOUT_FILENO, page, size) == static_cast<ssize_t>(size) ? 0 : 1;
}
