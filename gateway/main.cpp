// The gateway's entry: one CGI request over the web server's blocking descriptors, or the
// FastCGI responder when descriptor 0 is a listening socket.
#include "backend_connector.h"
#include "build_config.h"
#include "fastcgi.h"
#include "flow.h"
#include "request.h"
#include "sandbox.h"
#include "supervisor.h"
#include "workers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The input the flow asks for, read from standard input until that much came or it ended.
static Need take_input(Flow *flow, const Need &need)
{
    const std::size_t got = need.bytes == nullptr
                                ? discard_body(STDIN_FILENO, need.length)
                                : read_body(STDIN_FILENO, need.bytes, need.length);
    const Need next = input_arrived(flow, got);
    return got < need.length ? input_ended(flow) : next;
}

// Does what the flow needs, every call blocking, and tells it the result; false once the flow
// needs nothing more of the CGI process (its answer is known).
static bool serve_need(Flow *flow, Need *need, int *backend)
{
    switch (need->step) {
    case Step::connect:
        *backend = connect_backend(BACKEND_ADDRESS, BACKEND_PORT);
        *need = connected(flow, *backend != -1);
        // The flow holds both buffers now: nothing is allocated under the filter, and the body
        // is read under it.
        if (*backend != -1)
            confine_request(*backend);
        return true;
    case Step::input:
    case Step::drain:
        *need = take_input(flow, *need);
        return true;
    case Step::drop_queued:
        drop_queued_input(STDIN_FILENO);
        *need = input_ended(flow);
        return true;
    case Step::send: {
        const ssize_t result = send_to_backend(*backend, need->bytes, need->length);
        *need = sent(flow, result, errno);
        return true;
    }
    case Step::shut_down:
        shutdown(*backend, SHUT_WR);
        *need = sending_ended(flow);
        return true;
    case Step::receive: {
        const ssize_t result = recv(*backend, need->bytes, need->length, 0);
        *need = received(flow, result, errno);
        return true;
    }
    default:
        // Answered; a CGI process has no budget's room and receives without waiting.
        return false;
    }
}

// Writes the page to standard output whole, unless the web server has gone.
static void write_page(const Page &page)
{
    std::size_t at = 0;
    while (at < page.length) {
        const ssize_t r = write(STDOUT_FILENO, page.bytes + at, page.length - at);
        if (r > 0)
            at += static_cast<std::size_t>(r);
        else if (r == 0 || errno != EINTR)
            return;
    }
}

int main()
{
    // 1. Descriptors 0-2 are the web server's streams and nothing else is inherited; without
    // that the gateway cannot tell them from its own sockets, so it ends before writing.
    if (!claim_descriptors())
        return 1;
    // 2. A listening socket in place of standard input: the process is a FastCGI responder.
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening != 0) {
        // Read while files can still be opened: the responder's confinement shuts them. More
        // than one worker: this process supervises them, and each worker serves.
        (void)plan_backend_sources();
        const unsigned workers = configured_workers();
        int status = 1;
        if (workers == 0 || (workers > 1 && !supervise(workers, &status)))
            return status;
        return serve_fastcgi();
    }

    // 3. The request's steps, every call blocking.
    const char *method = std::getenv("REQUEST_METHOD");
    Flow flow;
    Need need =
        begin_flow(&flow, method, method == nullptr ? 0 : std::strlen(method),
                   std::getenv("CONTENT_LENGTH"), FlowMode::cgi, nullptr, NO_TICKET, nullptr);
    int backend = -1;
    while (serve_need(&flow, &need, &backend)) {
    }

    // 4. The page, composed before the reply's buffer goes; the connection is closed and the
    // buffers released before it is written.
    static Page page;
    compose_answer(&flow, &page);
    if (backend != -1)
        close(backend);
    end_flow(&flow);
    write_page(page);
    return flow.exit_status;
}
