// The steps of one request as decisions: each call takes a result and says what is needed next.
#include "flow.h"

#include "figures.h"
#include "request.h"
#include "response_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The length of the request bytes: the payload and the zero byte at position N.
static std::size_t request_length(const Flow *f)
{
    return f->declared - f->start + 1;
}

Need advance(Flow *f)
{
    switch (f->step) {
    case Step::room:
        // A body that fits beside the others takes its room; else it waits, its input unread and
        // no backend connection open yet.
        if (!take_room(f->budget, f->ticket, f->declared))
            return {Step::room, nullptr, 0};
        f->budgeted = f->declared;
        f->step = Step::connect;
        return {Step::connect, nullptr, 0};
    case Step::input:
    case Step::drain:
        return {f->step, f->sink, f->want};
    case Step::send:
        return {Step::send, f->body + f->start + f->sent, request_length(f) - f->sent};
    case Step::receive:
        return {Step::receive, f->reply, REPLY_CAPACITY};
    default:
        return {f->step, nullptr, 0};
    }
}

// The body buffer and its room go as soon as nothing needs them: a backend that holds its
// reply back then keeps no room from other bodies.
static void release_body(Flow *f)
{
    std::free(f->body);
    f->body = nullptr;
    if (f->budgeted > 0)
        give_room(f->budget, f->budgeted);
    f->budgeted = 0;
}

// The answer of a fatal failure, once its drain is over.
static Need answer_fatal(Flow *f)
{
    f->answer = f->head ? Answer::status_header : Answer::status_page;
    f->exit_status = 1;
    f->step = Step::answered;
    return {Step::answered, nullptr, 0};
}

// A fatal failure: its page follows once up to `drain` more bytes of the input are dropped,
// because web servers drop the page of a CGI process that exits with its input unread.
static Need fail(Flow *f, const char *status, Failure failure, std::size_t drain)
{
    release_body(f);
    f->status = status;
    f->failure = failure;
    f->sink = nullptr;
    f->want = drain;
    f->step = Step::drain;
    if (drain == 0 || f->input_over)
        return answer_fatal(f);
    return advance(f);
}

void clear_flow(Flow *flow)
{
    *flow = Flow{};
    flow->step = Step::unbegun;
}

// Whether the method is HEAD, whose response has no body.
static bool is_head(const char *method, std::size_t method_length)
{
    return method != nullptr && method_length == 4 && std::memcmp(method, "HEAD", 4) == 0;
}

Need begin_flow(Flow *f, const char *method, std::size_t method_length, const char *length_text,
                FlowMode mode, BodyBudget *budget, std::uint32_t ticket, char *shared_reply)
{
    clear_flow(f);
    f->method = method;
    f->method_length = method_length;
    f->length_text = length_text;
    f->mode = mode;
    f->budget = budget;
    f->ticket = ticket;
    f->reply = shared_reply;
    // 1. Only an exact "POST" is served; the body of another method is dropped when its length
    // is valid. The whole value counts: a zero byte inside it is no POST.
    std::int64_t declared = 0;
    const bool has_length = length_text != nullptr && parse_declared_length(length_text, &declared);
    f->declared = static_cast<std::size_t>(declared);
    if (method == nullptr || method_length != 4 || std::memcmp(method, "POST", 4) != 0) {
        f->head = is_head(method, method_length);
        return fail(f, STATUS_METHOD_NOT_ALLOWED, Failure::none, f->declared);
    }
    // 2. Without a valid length the input cannot be measured. A CGI server may keep it open for
    // ever (Apache passes no length for a chunked body), so a CGI process drops what has come
    // and answers at once; a FastCGI server always ends STDIN, so a responder drops it to there.
    if (!has_length) {
        if (mode == FlowMode::responder)
            return fail(f, STATUS_BAD_REQUEST, Failure::none, SIZE_MAX);
        f->status = STATUS_BAD_REQUEST;
        f->step = Step::drop_queued;
        return advance(f);
    }
    // 3. A body larger than the whole budget is refused as the allocator would refuse it.
    if (budget != nullptr) {
        if (f->declared > budget->cap)
            return fail(f, STATUS_INTERNAL_ERROR, Failure::no_memory, f->declared);
        f->step = Step::room;
        return advance(f);
    }
    // 4. The connection is opened before any byte of the body is read.
    f->step = Step::connect;
    return {Step::connect, nullptr, 0};
}

void begin_own_answer(Flow *f, Answer answer, const char *method, std::size_t method_length)
{
    clear_flow(f);
    f->mode = FlowMode::responder;
    f->answer = answer;
    f->head = is_head(method, method_length);
    f->step = Step::answered;
}

// The input the flow wanted has come, or the input has ended.
static Need input_done(Flow *f)
{
    if (f->step != Step::input)
        return answer_fatal(f);
    // 6. The payload and the zero byte at position N go to the backend.
    f->start = payload_offset(f->body);
    f->step = Step::send;
    return advance(f);
}

Need connected(Flow *f, bool opened)
{
    if (!opened)
        return fail(f, STATUS_INTERNAL_ERROR, Failure::unreachable, f->declared);
    // A CGI process's connect has completed; a responder's is known to once a send succeeds.
    f->confirmed = f->mode == FlowMode::cgi;
    // 5. A zero-filled buffer of N + 1 bytes; whatever does not arrive stays zero. A CGI process
    // takes its reply's buffer here too, so that nothing is allocated once it is confined; a
    // refusal of that one is answered at its own step.
    f->body = static_cast<char *>(std::calloc(f->declared + 1, 1));
    if (f->mode == FlowMode::cgi && f->body != nullptr)
        f->reply = static_cast<char *>(std::calloc(REPLY_CAPACITY + 1, 1));
    if (f->body == nullptr)
        return fail(f, STATUS_INTERNAL_ERROR, Failure::no_memory, f->declared);
    f->sink = f->body;
    f->want = f->declared;
    f->step = Step::input;
    // A body that waited for room may have seen its input end meanwhile: nothing more comes,
    // and the zero-filled rest stands for what did not arrive.
    if (f->input_over)
        return input_done(f);
    return advance(f);
}

Need input_arrived(Flow *f, std::size_t count)
{
    if (f->sink != nullptr)
        f->sink += count;
    f->want -= count;
    if (f->want == 0 && (f->step == Step::input || f->step == Step::drain))
        return input_done(f);
    return advance(f);
}

Need input_ended(Flow *f)
{
    f->input_over = true;
    if (f->step == Step::input || f->step == Step::drain || f->step == Step::drop_queued)
        return input_done(f);
    return advance(f);
}

// The request is sent, or its sending given up: the body is no longer needed.
static Need end_sending(Flow *f)
{
    release_body(f);
    f->step = Step::shut_down;
    return {Step::shut_down, nullptr, 0};
}

Need sent(Flow *f, ssize_t result, int error)
{
    if (result >= 0) {
        f->sent += static_cast<std::size_t>(result);
        f->confirmed = true;
        return f->sent < request_length(f) ? advance(f) : end_sending(f);
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        return advance(f);
    // A send error ends the sending quietly, unless it is how a connect still under way reports
    // that it failed.
    f->reset_at_send = error == ECONNRESET || error == EPIPE;
    if (!f->confirmed && !f->reset_at_send)
        return fail(f, STATUS_INTERNAL_ERROR, Failure::unreachable, 0);
    return end_sending(f);
}

Need sending_ended(Flow *f)
{
    // 7. One receive of at most REPLY_CAPACITY bytes; a responder waits for the reply first.
    if (f->reply == nullptr)
        return fail(f, STATUS_INTERNAL_ERROR, Failure::no_memory, 0);
    f->step = f->mode == FlowMode::cgi ? Step::receive : Step::reply;
    return advance(f);
}

Need reply_came(Flow *f)
{
    if (f->step == Step::reply)
        f->step = Step::receive;
    return advance(f);
}

Need received(Flow *f, ssize_t result, int error)
{
    if (f->step != Step::receive)
        return advance(f);
    if (result < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        f->step = Step::reply;
        return advance(f);
    }
    // 8. Nothing received is a 500 that still ends normally; "http" means redirect. What came
    // ends at its count: the buffer then holds a zero-terminated reply as a zero-filled one
    // would.
    if (result > 0) {
        f->reply[result] = '\0';
        f->answer = std::strstr(f->reply, "http") != nullptr ? Answer::redirect : Answer::ok;
    } else {
        f->answer = Answer::status_page;
        f->status = STATUS_INTERNAL_ERROR;
        const bool reset =
            f->reset_at_send || (result < 0 && (error == ECONNRESET || error == EPIPE));
        f->failure = reset ? Failure::reset : Failure::no_reply;
    }
    f->exit_status = 0;
    f->step = Step::answered;
    return {Step::answered, nullptr, 0};
}

void room_refused(Flow *f)
{
    leave_budget(f->budget, f->ticket);
    (void)fail(f, STATUS_INTERNAL_ERROR, Failure::no_memory, f->declared);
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

void end_flow(Flow *f)
{
    release_body(f);
    if (f->mode == FlowMode::cgi)
        std::free(f->reply);
    f->reply = nullptr;
    f->step = Step::ended;
}
