// Parses the listen address, opens the listening socket and names what it is bound to.
#include "listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace
{

// Decimal 0..65535 with no sign, no blanks and at most five digits.
bool parse_port(std::string_view text, std::uint16_t *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

bool fail(std::string *error, const char *text, const char *message)
{
    *error = std::string("bad listen address '") + text + "': " + message;
    return false;
}

} // namespace

bool parse_listen_address(const char *text, ListenAddress *address, std::string *error)
{
    const std::string_view all = text;
    std::memset(address, 0, sizeof *address);
    std::string host;
    std::string_view port_text;
    const bool bracketed = !all.empty() && all.front() == '[';
    if (bracketed) {
        const std::size_t close = all.find("]:");
        if (close == std::string_view::npos)
            return fail(error, text, "expected [IPv6]:PORT");
        host = std::string(all.substr(1, close - 1));
        port_text = all.substr(close + 2);
    } else {
        const std::size_t colon = all.rfind(':');
        if (colon == std::string_view::npos)
            return fail(error, text, "expected ADDR:PORT");
        host = std::string(all.substr(0, colon));
        port_text = all.substr(colon + 1);
    }
    std::uint16_t port = 0;
    if (!parse_port(port_text, &port))
        return fail(error, text, "the port is a number from 0 to 65535");

    if (bracketed) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address->storage);
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1)
            return fail(error, text, "not a numeric IPv6 address");
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address->length = sizeof *v6;
        return true;
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address->storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
        return fail(error, text,
                    "not a numeric IPv4 address (names are not resolved; IPv6 goes in brackets)");
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address->length = sizeof *v4;
    return true;
}

int open_listener(const ListenAddress &address, std::string *error)
{
    const int family = address.storage.ss_family;
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return -1;
    }
    // A restarted backend can take its port back at once, without waiting out TIME_WAIT.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length) == -1 ||
        listen(fd, SOMAXCONN) == -1) {
        *error = std::string("cannot listen: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

std::string bound_name(int fd)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) == -1)
        return "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}
