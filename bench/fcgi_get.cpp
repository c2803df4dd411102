// One FastCGI request to a responder's Unix socket, as a web server's status location sends it:
// the parameters given, no body; prints the page (the STDOUT stream) and exits 0 once its
// END_REQUEST came, 1 otherwise. bench/workers scrapes the status figures with it.
// Usage: bench-fcgi-get SOCKET-PATH [NAME=VALUE...]
#include "fastcgi_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: bench-fcgi-get SOCKET-PATH [NAME=VALUE...]\n", stderr);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fputs("bench-fcgi-get: the socket path is too long\n", stderr);
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::perror("bench-fcgi-get: connect");
        return 1;
    }
    gwtest::fcgi::Request request;
    request.params =
        gwtest::fcgi::params_from_environment(std::vector<std::string>(argv + 2, argv + argc));
    gwtest::fcgi::Connection connection(fd);
    const gwtest::fcgi::Reply reply = connection.exchange(
        gwtest::fcgi::request_head(request) + gwtest::fcgi::request_body(request, ""),
        gwtest::fcgi::Until::end_request, 1, std::chrono::milliseconds(5000));
    std::fwrite(reply.out.data(), 1, reply.out.size(), stdout);
    return reply.ended ? 0 : 1;
}
