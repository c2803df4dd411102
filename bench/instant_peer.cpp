// A stand-in for the backend that answers each connection at once, so that the gateway's own
// cost shows in the benchmark.
//
// A payload that starts with "go" gets a URL (the gateway's redirect path), any other a short
// text (the page path). The whole request is read first, however large, and then dropped.
// Four processes accept on the one socket, so that the stand-in is not what limits a load
// through a web server (one served about 28,000 connections a second at 98% of a core).
// Usage: bench-peer ADDRESS PORT (a numeric IPv4 or IPv6 address)
#include "io.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char PAGE_REPLY[] = "hello from the backend\n";
constexpr char REDIRECT_REPLY[] = "https://example.org/landing";
constexpr int PROCESSES = 4;

void serve(int client)
{
    static char buffer[1 << 18];
    std::size_t first = 0; // bytes kept from the start of the request
    char head[2] = {0, 0};
    for (;;) {
        const ssize_t r = recv(client, buffer, sizeof buffer, 0);
        if (r <= 0)
            break;
        for (ssize_t k = 0; k < r && first < sizeof head; ++k)
            head[first++] = buffer[k];
    }
    const bool redirect = first == 2 && head[0] == 'g' && head[1] == 'o';
    const char *reply = redirect ? REDIRECT_REPLY : PAGE_REPLY;
    send(client, reply, std::strlen(reply), MSG_NOSIGNAL);
    close(client);
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long port = argc == 3 ? std::strtol(argv[2], &end, 10) : 0;
    if (argc != 3 || port < 1 || port > 65535 || *end != '\0') {
        std::fputs("usage: bench-peer ADDRESS PORT\n", stderr);
        return 2;
    }
    const int fd = gwtest::listen_tcp(argv[1], static_cast<int>(port), SOMAXCONN);
    if (fd == -1) {
        std::perror("bench-peer: listen");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The others end with this one, which is the process its starter knows and stops.
    bool first = true;
    for (int i = 1; i < PROCESSES && first; ++i) {
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            first = false;
        }
    }
    // The readiness line: whoever started us may connect as soon as it reads it.
    if (first) {
        std::printf("listening on %s port %ld\n", argv[1], port);
        std::fflush(stdout);
    }
    for (;;) {
        const int client = accept(fd, nullptr, nullptr);
        if (client != -1)
            serve(client);
    }
}
