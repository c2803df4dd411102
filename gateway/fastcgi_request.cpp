// One request's parameters, body and answer, driven through its flow.
#include "fastcgi_request.h"

#include "backend_connector.h"
#include "build_config.h"
#include "figures.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The process's one reply buffer: a reply is received only into the answer framed from it at
// once, so replies held for a server that does not read cost no memory.
static char shared_reply[REPLY_CAPACITY + 1];

// In the epoll set with nothing armed: a one-shot wait for the reply has fired.
static constexpr std::uint32_t DISARMED = EPOLLONESHOT;

RequestWait request_wait(const Request *r)
{
    switch (r->flow.step) {
    case Step::unbegun:
        return RequestWait::params;
    case Step::room:
        return RequestWait::room;
    case Step::input:
    case Step::drain:
    case Step::drop_queued:
        return RequestWait::input;
    case Step::connect:
    case Step::send:
    case Step::shut_down:
        return RequestWait::backend_writable;
    case Step::reply:
        return RequestWait::backend_readable;
    case Step::receive:
    case Step::answered:
        return r->flow.input_over ? RequestWait::output_room : RequestWait::input_end;
    case Step::ended:
        break;
    }
    return RequestWait::unused;
}

// A status request (GATEWAY_STATUS) is answered with the figures and a ping (GATEWAY_PING) with
// "pong", each when its value is not empty; the status wins when both are.
static Answer own_answer(const ParamReader &params)
{
    if (params.gateway_status.set && params.gateway_status.length > 0)
        return Answer::figures;
    if (params.gateway_ping.set && params.gateway_ping.length > 0)
        return Answer::pong;
    return Answer::none;
}

void open_request(Request *r, std::uint32_t connection, std::uint16_t id, bool keep)
{
    r->connection = connection;
    r->id = id;
    r->keep = keep;
    r->backend = -1;
    r->backend_watching = 0;
    clear_flow(&r->flow);
    reset_params(&r->params);
}

// Watches the backend for `events`.
static bool watch_backend(const RequestContext *context, Request *r, std::uint32_t events)
{
    if (r->backend_watching == events)
        return true;
    epoll_event watch{};
    watch.events = events;
    watch.data.u64 = backend_tag(r);
    const int op = r->backend_watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    r->backend_watching = events;
    return epoll_ctl(context->epoll, op, r->backend, &watch) == 0;
}

// The backend is no longer needed; the close takes it out of the epoll set.
static void close_backend(Request *r)
{
    if (r->backend != -1)
        close(r->backend);
    r->backend = -1;
    r->backend_watching = 0;
}

// Does what the flow needs of the backend as far as it goes without waiting, and watches the
// backend where the flow waits for it; what else it waits for comes from the connection.
static bool drive(const RequestContext *context, Request *r, Need need)
{
    for (;;) {
        switch (need.step) {
        case Step::connect:
            r->backend = start_backend_connect(BACKEND_ADDRESS, BACKEND_PORT);
            need = connected(&r->flow, r->backend != -1);
            break;
        case Step::send: {
            const ssize_t result = send_to_backend(r->backend, need.bytes, need.length);
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return watch_backend(context, r, EPOLLOUT);
            need = sent(&r->flow, result, errno);
            break;
        }
        case Step::shut_down:
            shutdown(r->backend, SHUT_WR);
            need = sending_ended(&r->flow);
            break;
        case Step::reply:
            // One event: the reply stays unread until its answer can go, so a level-triggered
            // wait would report it again and again.
            return watch_backend(context, r, EPOLLIN | EPOLLONESHOT);
        case Step::answered:
            close_backend(r);
            return true;
        default:
            return true;
        }
    }
}

bool start_request(const RequestContext *context, Request *r)
{
    const KeptValue &method = r->params.request_method;
    const KeptValue &length = r->params.content_length;
    const char *method_text = method.set ? method.text : nullptr;
    const Answer own = own_answer(r->params);
    if (own != Answer::none) {
        begin_own_answer(&r->flow, own, method_text, method.length);
        return true;
    }
    return drive(context, r,
                 begin_flow(&r->flow, method_text, method.length,
                            length.set ? length.text : nullptr, FlowMode::responder,
                            context->budget, r->index, shared_reply));
}

bool run_request(const RequestContext *context, Request *r)
{
    // A request waiting for its reply is run by its backend's event alone: the reply has come.
    if (r->flow.step == Step::reply) {
        r->backend_watching = DISARMED;
        return drive(context, r, reply_came(&r->flow));
    }
    return drive(context, r, advance(&r->flow));
}

bool take_stdin(const RequestContext *context, Request *r, const unsigned char *data,
                std::size_t length, std::size_t *taken)
{
    const RequestWait wait = request_wait(r);
    *taken = wait == RequestWait::room ? 0 : length;
    // Past the declared length, or once the flow took what it wanted, the body is dropped.
    if (wait != RequestWait::input)
        return true;
    const Need need = advance(&r->flow);
    const std::size_t take = length < need.length ? length : need.length;
    if (need.bytes != nullptr)
        std::memcpy(need.bytes, data, take);
    return drive(context, r, input_arrived(&r->flow, take));
}

bool end_stdin(const RequestContext *context, Request *r)
{
    if (r->flow.input_over)
        return true;
    const bool waited = request_wait(r) == RequestWait::input;
    const Need need = input_ended(&r->flow);
    return !waited || drive(context, r, need);
}

std::size_t frame_answer(const RequestContext *context, Request *r, Page *page, unsigned char *out)
{
    // 1. The reply, received now that its answer can go.
    const Need need = advance(&r->flow);
    if (need.step == Step::receive) {
        const ssize_t result = recv(r->backend, need.bytes, need.length, 0);
        const Need next = received(&r->flow, result, errno);
        // Nothing there after all: the wait for the reply is armed again. Where it cannot be,
        // the reply could never come, and the request is answered as for a reply that did not.
        if (next.step == Step::reply) {
            if (watch_backend(context, r, EPOLLIN | EPOLLONESHOT))
                return 0;
            (void)reply_came(&r->flow);
            (void)received(&r->flow, 0, 0);
        }
        close_backend(r);
    }
    // 2. The page, framed.
    compose_answer(&r->flow, page);
    encode_header(out, FCGI_STDOUT, r->id, static_cast<std::uint16_t>(page->length));
    std::memcpy(out + FCGI_HEADER_LENGTH, page->bytes, page->length);
    std::size_t at = FCGI_HEADER_LENGTH + page->length;
    encode_header(out + at, FCGI_STDOUT, r->id, 0);
    at += FCGI_HEADER_LENGTH;
    encode_end_request(out + at, r->id, static_cast<std::uint32_t>(r->flow.exit_status),
                       FCGI_REQUEST_COMPLETE);
    count_answer(&r->flow);
    return at + FCGI_END_RECORD_LENGTH;
}

void drop_request(const RequestContext *context, Request *r)
{
    const RequestWait wait = request_wait(r);
    if (wait != RequestWait::output_room)
        count_given_up(wait == RequestWait::params ? nullptr : &r->flow);
    close_backend(r);
    end_flow(&r->flow);
    leave_budget(context->budget, r->index);
}
