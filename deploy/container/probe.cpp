// The pod's probes: one check of one part of the pod, run inside that part's container.
// Each container of the pod listens only on the pod's loopback or on a socket in a shared
// volume, where a kubelet's own HTTP and TCP probes cannot reach, and the images hold no shell
// or client to run one from; so every probe is this program, run as an exec probe.
#include "backend_connector.h"
#include "build_config.h"
#include "fastcgi_codec.h"
#include "pod.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The probes' requests are a few hundred bytes on a blocking socket: one send takes them whole
// or fails.
bool send_whole(int fd, const void *data, std::size_t length)
{
    return send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// Reads until `want` bytes are in or the peer closes; how many came.
std::size_t read_some(int fd, unsigned char *buffer, std::size_t want)
{
    std::size_t have = 0;
    while (have < want) {
        const ssize_t got = recv(fd, buffer + have, want - have, 0);
        if (got <= 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

// A ping (a request whose GATEWAY_PING parameter is set) must come back as a STDOUT record whose
// page is "pong": the responder's loop took the connection, read the request and answered it.
int probe_fastcgi(const char *path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return POD_USAGE;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return POD_FAILED;

    // 1. BEGIN_REQUEST (a responder, the connection not kept), the one parameter, the ends of
    // the parameters and of STDIN.
    static constexpr char name[] = "GATEWAY_PING";
    constexpr std::size_t name_length = sizeof name - 1;
    constexpr std::size_t pair_length = 2 + name_length + 1;
    unsigned char ping[4 * FCGI_HEADER_LENGTH + 8 + pair_length] = {};
    unsigned char *at = ping;
    encode_header(at, FCGI_BEGIN_REQUEST, 1, 8);
    at[FCGI_HEADER_LENGTH + 1] = FCGI_RESPONDER;
    at += FCGI_HEADER_LENGTH + 8;
    encode_header(at, FCGI_PARAMS, 1, pair_length);
    at[FCGI_HEADER_LENGTH] = name_length;
    at[FCGI_HEADER_LENGTH + 1] = 1;
    std::memcpy(at + FCGI_HEADER_LENGTH + 2, name, name_length);
    at[FCGI_HEADER_LENGTH + 2 + name_length] = '1';
    at += FCGI_HEADER_LENGTH + pair_length;
    encode_header(at, FCGI_PARAMS, 1, 0);
    encode_header(at + FCGI_HEADER_LENGTH, FCGI_STDIN, 1, 0);
    if (!send_whole(fd, ping, sizeof ping))
        return POD_FAILED;

    // 2. The first record's header and content, read until the responder closes: the page's
    // header lines, a blank line and "pong".
    unsigned char answer[256];
    const std::size_t have = read_some(fd, answer, sizeof answer);
    close(fd);
    if (have < FCGI_HEADER_LENGTH)
        return POD_FAILED;
    const RecordHeader header = decode_header(answer);
    static constexpr char pong[] = "\r\n\r\npong";
    constexpr std::size_t pong_length = sizeof pong - 1;
    const bool answered =
        header.version == FCGI_VERSION_1 && header.type == FCGI_STDOUT && header.request_id == 1 &&
        header.content_length >= pong_length &&
        have >= FCGI_HEADER_LENGTH + header.content_length &&
        std::memcmp(answer + FCGI_HEADER_LENGTH + header.content_length - pong_length, pong,
                    pong_length) == 0;
    return answered ? POD_OK : POD_FAILED;
}

// The status line of GET PATH on 127.0.0.1:PORT must be HTTP/1.x 2xx.
int probe_http(const char *port_text, const char *path)
{
    char *end = nullptr;
    const long port = std::strtol(port_text, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535 || path[0] != '/')
        return POD_USAGE;
    const int fd = connect_backend("127.0.0.1", static_cast<int>(port));
    if (fd == -1)
        return POD_FAILED;
    char request[512];
    const int length = std::snprintf(
        request, sizeof request,
        "GET %s HTTP/1.0\r\nHost: localhost\r\nUser-Agent: cgi-gateway-probe\r\n\r\n", path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof request)
        return POD_USAGE;
    if (!send_whole(fd, request, static_cast<std::size_t>(length)))
        return POD_FAILED;
    // "HTTP/1.x 2dd" and the blank or CR after the code: 13 bytes.
    unsigned char line[13] = {};
    const std::size_t have = read_some(fd, line, sizeof line);
    close(fd);
    const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    const bool good = have == sizeof line && std::memcmp(line, "HTTP/1.", 7) == 0 &&
                      digit(line[7]) && line[8] == ' ' && line[9] == '2' && digit(line[10]) &&
                      digit(line[11]) && (line[12] == ' ' || line[12] == '\r');
    return good ? POD_OK : POD_FAILED;
}

// The exchange of a form with an empty value, as the gateway makes it: the zero byte, the end of
// the request, and at least one byte back.
int probe_backend()
{
    const int fd = connect_backend(BACKEND_ADDRESS, BACKEND_PORT);
    if (fd == -1)
        return POD_FAILED;
    const char empty_value = '\0';
    if (!send_whole(fd, &empty_value, 1) || shutdown(fd, SHUT_WR) != 0)
        return POD_FAILED;
    unsigned char reply = 0;
    const std::size_t have = read_some(fd, &reply, 1);
    close(fd);
    return have == 1 ? POD_OK : POD_FAILED;
}

} // namespace

int probe(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[0], "fastcgi") == 0)
        return probe_fastcgi(argv[1]);
    if (argc == 3 && std::strcmp(argv[0], "http") == 0)
        return probe_http(argv[1], argv[2]);
    if (argc == 1 && std::strcmp(argv[0], "backend") == 0)
        return probe_backend();
    return POD_USAGE;
}
