// The gateway's entry: one CGI request over the web server's blocking descriptors, or the
// FastCGI responder when descriptor 0 is a listening socket.
#include "backend_connector.h"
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
static void take_input(Flow *flow)
{
    std::size_t got = 0;
    if (flow->sink == nullptr) {
        got = discard_body(STDIN_FILENO, flow->want);
    } else {
        got = read_body(STDIN_FILENO, flow->sink, flow->want);
        flow->sink += got;
    }
    flow->want -= got;
    if (flow->want > 0)
        flow->input_ended = true;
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

    // 3. The request's steps, every call blocking; the flow stops only for the body.
    const char *method = std::getenv("REQUEST_METHOD");
    Flow flow;
    begin_flow(&flow, method, method == nullptr ? 0 : std::strlen(method),
               std::getenv("CONTENT_LENGTH"), true, nullptr, NO_TICKET);
    while (advance(&flow) == Need::input)
        take_input(&flow);

    // 4. The page, composed before the reply's buffer goes; the connection is closed and the
    // buffers released before it is written.
    static Page page;
    compose_answer(&flow, &page);
    end_flow(&flow);
    write_page(page);
    return flow.exit_status;
}
