// The gateway's entry: one CGI request, from the environment to the response, in order.
#include "backend_connector.h"
#include "build_config.h"
#include "fastcgi.h"
#include "request.h"
#include "response_writer.h"
#include "sandbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// A fatal failure once the length is known: the body is consumed first, because web servers
// drop the page of a CGI process that exits with its input unread.
[[noreturn]] static void fail_after_length(std::size_t n, const char *status)
{
    discard_body(STDIN_FILENO, n);
    fail_with_status(status);
}

int main()
{
    // 1. Descriptors 0-2 are the web server's streams and nothing else is inherited; without
    // that the gateway cannot tell them from its own sockets, so it ends before writing.
    if (!claim_descriptors())
        return 1;
    // A listening socket in place of standard input: the process is a FastCGI responder.
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening != 0)
        return serve_fastcgi();

    // 2. The Content-Type line comes first on every path.
    write_content_type();

    // 3. Only an exact "POST" is served; a body sent with another method is still consumed
    // when its length is valid.
    const char *length_text = std::getenv("CONTENT_LENGTH");
    std::int64_t declared = 0;
    const bool has_length = length_text != nullptr && parse_declared_length(length_text, &declared);
    const auto n = static_cast<std::size_t>(declared);
    const char *method = std::getenv("REQUEST_METHOD");
    if (method == nullptr || std::strcmp(method, "POST") != 0)
        fail_after_length(n, STATUS_METHOD_NOT_ALLOWED);

    // 4. The declared length N must be set, positive and in range. Without one the input is
    // still read to its end, so that the server keeps the page (Apache passes no length for a
    // chunked body); every server ends the input of a request that has none.
    if (!has_length) {
        discard_body(STDIN_FILENO, SIZE_MAX);
        fail_with_status(STATUS_BAD_REQUEST);
    }

    // 5. The connection is opened before any byte of the body is read.
    const int backend = connect_backend(BACKEND_ADDRESS, BACKEND_PORT);
    if (backend == -1)
        fail_after_length(n, STATUS_INTERNAL_ERROR);

    // 6. A zero-filled buffer of N + 1 bytes; whatever does not arrive stays zero. The reply's
    // buffer is taken here too, so that nothing is allocated once the request is confined; a
    // refusal of either is answered at its own step, under the filter.
    auto *body = static_cast<char *>(std::calloc(n + 1, 1));
    auto *reply =
        body == nullptr ? nullptr : static_cast<char *>(std::calloc(REPLY_CAPACITY + 1, 1));
    // From here on only the system calls that the rest of the request needs are permitted.
    confine_request(backend);
    if (body == nullptr)
        fail_after_length(n, STATUS_INTERNAL_ERROR);
    read_body(STDIN_FILENO, body, n);

    // 7. The payload and the zero byte at position N, then the end of the request.
    const std::size_t start = payload_offset(body);
    send_request(backend, body + start, n - start + 1);
    shutdown(backend, SHUT_WR);

    // 8. One receive of at most REPLY_CAPACITY bytes into a zero-filled buffer.
    if (reply == nullptr)
        fail_with_status(STATUS_INTERNAL_ERROR);
    const ssize_t received = recv(backend, reply, REPLY_CAPACITY, 0);

    // 9. Nothing received is a 500 that still ends normally; "http" means redirect.
    if (received <= 0)
        write_status(STATUS_INTERNAL_ERROR);
    else if (std::strstr(reply, "http") != nullptr)
        write_redirect(reply);
    else
        write_ok(reply);

    // 10. Release everything; returning flushes stdout through the normal exit path.
    close(backend);
    std::free(reply);
    std::free(body);
    return 0;
}
