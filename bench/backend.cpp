// Benchmark backend: answers each connection at once, so that the gateway's own cost shows.
//
// A payload that starts with "go" gets a URL (the gateway's redirect path), any other a short
// text (the page path). The whole request is read first, however large, and then dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr char PAGE_REPLY[] = "hello from the backend\n";
constexpr char REDIRECT_REPLY[] = "https://example.org/landing";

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
    std::string where = "127.0.0.1:8888";
    if (argc == 3 && std::strcmp(argv[1], "--listen") == 0) {
        where = argv[2];
    } else if (argc != 1) {
        std::fputs("usage: bench-backend [--listen ADDR:PORT]\n", stderr);
        return 2;
    }
    const std::size_t colon = where.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    char *end = nullptr;
    const long port = colon == std::string::npos ? 0 : std::strtol(&where[colon + 1], &end, 10);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 1 || port > 65535 || *end != '\0' ||
        inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
        std::fputs("bench-backend: ADDR:PORT must be a numeric IPv4 address and a port\n", stderr);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    if (fd == -1 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1 ||
        listen(fd, SOMAXCONN) == -1) {
        std::perror("bench-backend: listen");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The readiness line: whoever started us may connect as soon as it reads it.
    std::printf("listening on %s\n", where.c_str());
    std::fflush(stdout);
    for (;;) {
        const int client = accept(fd, nullptr, nullptr);
        if (client != -1)
            serve(client);
    }
}
