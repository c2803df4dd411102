// The steps of one request, in order, as a flow that either runs through or says what it waits for.
#include "flow.h"

#include "backend_connector.h"
#include "build_config.h"
#include "figures.h"
#include "request.h"
#include "response_writer.h"
#include "sandbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A fatal failure: its page follows once up to `drain` more bytes of the input are consumed,
// because web servers drop the page of a CGI process that exits with its input unread.
static void fail(Flow *f, const char *status, Failure failure, std::size_t drain)
{
    f->fatal = status;
    f->failure = failure;
    f->sink = nullptr;
    f->want = drain;
    f->step = Step::fatal;
}

void begin_flow(Flow *flow, const char *method, std::size_t method_length, const char *length_text,
                bool blocking, BodyBudget *budget, std::uint32_t ticket)
{
    *flow = Flow{};
    flow->method = method;
    flow->method_length = method_length;
    flow->length_text = length_text;
    flow->blocking = blocking;
    flow->budget = budget;
    flow->ticket = ticket;
    flow->step = Step::check;
    flow->backend = -1;
}

// Whether the method is HEAD, whose response has no body.
static bool is_head(const char *method, std::size_t method_length)
{
    return method != nullptr && method_length == 4 && std::memcmp(method, "HEAD", 4) == 0;
}

void begin_own_answer(Flow *flow, Answer answer, const char *method, std::size_t method_length)
{
    *flow = Flow{};
    flow->backend = -1;
    flow->answer = answer;
    flow->head = is_head(method, method_length);
    flow->step = Step::done;
}

Need advance(Flow *f)
{
    for (;;) {
        switch (f->step) {
        case Step::check: {
            // 1. Only an exact "POST" is served; the body of another method is consumed when
            // its length is valid. The whole value counts: a zero byte inside it is no POST.
            std::int64_t declared = 0;
            const bool has_length =
                f->length_text != nullptr && parse_declared_length(f->length_text, &declared);
            f->n = static_cast<std::size_t>(declared);
            if (f->method == nullptr || f->method_length != 4 ||
                std::memcmp(f->method, "POST", 4) != 0) {
                f->head = is_head(f->method, f->method_length);
                fail(f, STATUS_METHOD_NOT_ALLOWED, Failure::none, f->n);
                break;
            }
            // 2. Without a valid length the input is still read to its end, so that the server
            // keeps the page (Apache passes no length for a chunked body).
            if (!has_length) {
                fail(f, STATUS_BAD_REQUEST, Failure::none, SIZE_MAX);
                break;
            }
            f->step = Step::room;
            break;
        }
        case Step::room:
            // 3. A body larger than the whole budget is refused as the allocator would refuse
            // it; one that does not fit beside the others waits, its input unread and no
            // backend connection open yet.
            if (f->budget != nullptr) {
                if (f->n > f->budget->cap) {
                    fail(f, STATUS_INTERNAL_ERROR, Failure::no_memory, f->n);
                    break;
                }
                if (!take_room(f->budget, f->ticket, f->n))
                    return Need::room;
                f->budgeted = f->n;
            }
            f->step = Step::connect;
            break;
        case Step::connect:
            // 4. The connection is opened before any byte of the body is read. A CGI request
            // waits for it; a responder takes the body while the connect completes and learns
            // of a failure at the send.
            if (f->blocking)
                f->backend = connect_backend(BACKEND_ADDRESS, BACKEND_PORT);
            else
                f->backend = start_backend_connect(BACKEND_ADDRESS, BACKEND_PORT);
            if (f->backend == -1) {
                fail(f, STATUS_INTERNAL_ERROR, Failure::unreachable, f->n);
                break;
            }
            f->connected = f->blocking;
            f->step = Step::body_buffer;
            break;
        case Step::body_buffer:
            // 5. A zero-filled buffer of N + 1 bytes; whatever does not arrive stays zero.
            f->body = static_cast<char *>(std::calloc(f->n + 1, 1));
            // A CGI request takes its reply's buffer here too and then confines itself, so that
            // nothing is allocated under its filter; a refusal of either is answered at its own
            // step. A responder, confined once at its start, takes the reply's buffer only
            // once the reply has come.
            if (f->blocking) {
                if (f->body != nullptr)
                    f->reply = static_cast<char *>(std::calloc(REPLY_CAPACITY + 1, 1));
                confine_request(f->backend);
            }
            if (f->body == nullptr) {
                fail(f, STATUS_INTERNAL_ERROR, Failure::no_memory, f->n);
                break;
            }
            f->sink = f->body;
            f->want = f->n;
            f->step = Step::intake;
            break;
        case Step::intake:
            if (f->want > 0 && !f->input_ended)
                return Need::input;
            // 6. The payload and the zero byte at position N, then the end of the request.
            f->start = payload_offset(f->body);
            f->step = Step::send;
            break;
        case Step::send: {
            // A send error ends the sending quietly, unless it is how a connect still under way
            // reports that it failed.
            const std::size_t length = f->n - f->start + 1;
            while (f->sent < length) {
                const ssize_t r = send(f->backend, f->body + f->start + f->sent, length - f->sent,
                                       MSG_NOSIGNAL | MSG_MORE);
                if (r >= 0) {
                    f->sent += static_cast<std::size_t>(r);
                    f->connected = true;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Need::backend_writable;
                } else if (errno != EINTR) {
                    break;
                }
            }
            if (f->sent < length && !f->connected && errno != ECONNRESET && errno != EPIPE) {
                fail(f, STATUS_INTERNAL_ERROR, Failure::unreachable, 0);
                break;
            }
            shutdown(f->backend, SHUT_WR);
            f->step = Step::reply;
            // A responder takes the reply buffer only once the reply is there.
            if (!f->blocking)
                return Need::backend_readable;
            break;
        }
        case Step::reply:
            // 7. One receive of at most REPLY_CAPACITY bytes into a zero-filled buffer.
            if (!f->blocking)
                f->reply = static_cast<char *>(std::calloc(REPLY_CAPACITY + 1, 1));
            if (f->reply == nullptr) {
                fail(f, STATUS_INTERNAL_ERROR, Failure::no_memory, 0);
                break;
            }
            f->step = Step::receive;
            break;
        case Step::receive: {
            const ssize_t received = recv(f->backend, f->reply, REPLY_CAPACITY, 0);
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Need::backend_readable;
            // 8. Nothing received is a 500 that still ends normally; "http" means redirect. A
            // close after a send cut short is the reset that cut it.
            if (received <= 0) {
                f->answer = Answer::status_page;
                f->status = STATUS_INTERNAL_ERROR;
                const bool cut = f->sent < f->n - f->start + 1;
                f->failure = received < 0 && errno == ECONNREFUSED ? Failure::unreachable
                             : received < 0 || cut                 ? Failure::reset
                                                                   : Failure::no_reply;
            } else {
                f->answer =
                    std::strstr(f->reply, "http") != nullptr ? Answer::redirect : Answer::ok;
            }
            f->exit_status = 0;
            f->step = Step::done;
            break;
        }
        case Step::fatal:
            if (f->want > 0 && !f->input_ended)
                return Need::input;
            f->answer = f->head ? Answer::status_header : Answer::status_page;
            f->status = f->fatal;
            f->exit_status = 1;
            f->step = Step::done;
            break;
        case Step::done:
            return Need::done;
        }
    }
}

// The figures' page fits after the Content-Type line and the 200's Status line.
static_assert(FIGURES_CAPACITY <= PAGE_CAPACITY - 26 - 18);

// The Content-Type line comes first on every path.
void compose_answer(const Flow *f, Page *page)
{
    page->length = 0;
    write_content_type(page);
    switch (f->answer) {
    case Answer::ok:
        write_ok(page, f->reply);
        break;
    case Answer::redirect:
        write_redirect(page, f->reply);
        break;
    case Answer::status_page:
        write_status(page, f->status);
        break;
    case Answer::status_header:
        write_status_headers(page, f->status);
        break;
    case Answer::figures:
        write_ok(page, "");
        if (!f->head)
            page->length +=
                render_figures(page->bytes + page->length, PAGE_CAPACITY - page->length);
        break;
    case Answer::pong:
        write_ok(page, f->head ? "" : "pong");
        break;
    case Answer::none:
        break;
    }
}

void release_flow_io(Flow *f)
{
    if (f->backend != -1)
        close(f->backend);
    f->backend = -1;
    std::free(f->body);
    f->body = nullptr;
    if (f->budgeted > 0)
        give_room(f->budget, f->budgeted);
    f->budgeted = 0;
}

void end_flow(Flow *f)
{
    release_flow_io(f);
    std::free(f->reply);
    f->reply = nullptr;
}
