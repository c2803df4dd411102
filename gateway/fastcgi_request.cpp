// One request's parameters, body and answer, driven through its flow.
#include "fastcgi_request.h"

#include "figures.h"

#include <sys/epoll.h>

#include <cstring>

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
    r->backend_watching = 0;
    r->wait = RequestWait::params;
    reset_params(&r->params);
}

bool start_request(const RequestContext *context, Request *r)
{
    const KeptValue &method = r->params.request_method;
    const KeptValue &length = r->params.content_length;
    const char *method_text = method.set ? method.text : nullptr;
    const Answer own = own_answer(r->params);
    if (own != Answer::none)
        begin_own_answer(&r->flow, own, method_text, method.length);
    else
        begin_flow(&r->flow, method_text, method.length, length.set ? length.text : nullptr, false,
                   context->budget, r->index);
    return run_request(context, r);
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
    return epoll_ctl(context->epoll, op, r->flow.backend, &watch) == 0;
}

bool run_request(const RequestContext *context, Request *r)
{
    switch (advance(&r->flow)) {
    case Need::input:
        r->wait = RequestWait::input;
        return true;
    case Need::room:
        r->wait = RequestWait::room;
        return true;
    case Need::backend_writable:
        r->wait = RequestWait::backend_writable;
        return watch_backend(context, r, EPOLLOUT);
    case Need::backend_readable:
        r->wait = RequestWait::backend_readable;
        return watch_backend(context, r, EPOLLIN);
    case Need::done:
        break;
    }
    // The answer is known: the backend and the body go now, the reply once it is framed. The
    // close takes the backend out of the epoll set.
    release_flow_io(&r->flow);
    r->backend_watching = 0;
    r->wait = r->flow.input_ended ? RequestWait::output_room : RequestWait::input_end;
    return true;
}

bool take_stdin(const RequestContext *context, Request *r, const unsigned char *data,
                std::size_t length, std::size_t *taken)
{
    *taken = r->wait == RequestWait::room ? 0 : length;
    // Past the declared length, or once the flow took what it wanted, the body is dropped.
    if (r->wait != RequestWait::input)
        return true;
    Flow &flow = r->flow;
    const std::size_t take = length < flow.want ? length : flow.want;
    if (flow.sink != nullptr) {
        std::memcpy(flow.sink, data, take);
        flow.sink += take;
    }
    flow.want -= take;
    return flow.want > 0 || run_request(context, r);
}

bool end_stdin(const RequestContext *context, Request *r)
{
    if (r->flow.input_ended)
        return true;
    r->flow.input_ended = true;
    if (r->wait == RequestWait::input)
        return run_request(context, r);
    if (r->wait == RequestWait::input_end)
        r->wait = RequestWait::output_room;
    return true;
}

std::size_t frame_answer(const Request *r, Page *page, unsigned char *out)
{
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
    if (r->wait != RequestWait::params)
        end_flow(&r->flow);
    if (r->wait != RequestWait::output_room)
        count_given_up(r->wait == RequestWait::params ? nullptr : &r->flow);
    leave_budget(context->budget, r->index);
    r->backend_watching = 0;
    r->wait = RequestWait::unused;
}
