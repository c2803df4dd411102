// The responder's event loop: connections, their records, and the request flow driven on them.
#include "fastcgi.h"

#include "build_config.h"
#include "fastcgi_codec.h"
#include "flow.h"
#include "request.h"
#include "sandbox.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdio_ext.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// The longest page CGI mode writes is a redirect to a whole reply: the Content-Type, Status
// and Location lines around REPLY_CAPACITY bytes, and the blank line (8263 bytes). stdout's
// buffer is this large, so a page never reaches the point where stdio would write it out.
constexpr std::size_t PAGE_CAPACITY = REPLY_CAPACITY + 128;
// One STDOUT record with the page, the empty one that ends the stream, and the end record.
constexpr std::size_t OUTPUT_CAPACITY =
    FCGI_HEADER_LENGTH + PAGE_CAPACITY + FCGI_HEADER_LENGTH + FCGI_END_RECORD_LENGTH;
static_assert(PAGE_CAPACITY <= FCGI_MAX_CONTENT &&
              FCGI_UNKNOWN_TYPE_LENGTH <= FCGI_VALUES_RESULT_CAPACITY &&
              FCGI_END_RECORD_LENGTH <= FCGI_VALUES_RESULT_CAPACITY);
// What one read may bring: a record needed whole (BEGIN_REQUEST, FCGI_GET_VALUES) always fits.
constexpr std::size_t INPUT_CAPACITY = FCGI_MAX_RECORD;
// The page a request has written so far is kept in its slot while it is this short: the flow
// writes only the Content-Type line before it waits.
constexpr std::size_t HEAD_CAPACITY = 32;

// Each request holds two descriptors (its connection and its backend's); these are the
// process's own (the standard three, the epoll set) and a margin.
constexpr std::size_t OWN_DESCRIPTORS = 8;
// One source address reaches the backend over at most some 64,000 ports at once, so more
// requests than this could never all be connected.
constexpr std::size_t MOST_CONNECTIONS = 65536;
// Events taken from one wait.
constexpr int EVENT_BATCH = 256;
// An epoll tag: a connection's index shifted by one, its low bit set for the backend.
constexpr std::uint64_t LISTENER_TAG = UINT64_MAX;

// Where a connection's request stands.
enum class Phase : std::uint8_t {
    idle,    // no request
    params,  // begun, its parameters coming
    running, // the flow runs; it ends with the answer once the STDIN stream has ended
};

// One connection from the web server and the request it carries. The fields are ordered by
// size, so that the table of slots stays dense.
struct Slot {
    // Input: the bytes read but not handled yet (a record cut by the read, or input held back)
    // wait in the slot's own INPUT_CAPACITY bytes; a record other than BEGIN_REQUEST and
    // FCGI_GET_VALUES is taken as it comes, its content and padding counted down.
    std::size_t carried;
    std::size_t content_left;
    std::size_t padding_left;
    // Output. The page written so far is kept in head, or, once longer, in the slot's own
    // OUTPUT_CAPACITY bytes after the room for a record header. An answer is composed in the
    // process's one output buffer and sent from there; what the socket does not take at once
    // waits in the slot's own bytes, [out_start, out_end). control holds one record of the
    // connection's own (a management answer, a refusal) that waits to go.
    std::size_t page_length;
    std::size_t out_start;
    std::size_t out_end;
    std::size_t control_start;
    std::size_t control_end;
    // The request in hand.
    Flow flow;
    ParamReader params;
    int fd;
    std::uint32_t watching;         // what the epoll set watches of fd
    std::uint32_t backend_watching; // what it watches of the flow's backend (0: not in the set)
    // The queue of requests waiting for room for their body buffers.
    std::uint32_t prev_waiting;
    std::uint32_t next_waiting;
    std::uint16_t id;
    RecordHeader record; // the record taken as it comes
    bool stalled;        // carried holds input that a hold stopped
    bool keep;
    Phase phase;
    bool stdin_ended;
    Need need;               // what the flow waits for while running
    bool page_spilled;       // the page so far is in the slot's own bytes, not in head
    bool close_after_output; // finished without FCGI_KEEP_CONN, or the process stops
    bool broken;             // closed by the server, malformed, or a failed call
    bool queued;
    char head[HEAD_CAPACITY];
    unsigned char control[FCGI_VALUES_RESULT_CAPACITY];
};

constexpr std::uint32_t NONE = UINT32_MAX;

// Everything the process holds, reserved once at start; pages are touched as they are used.
struct Responder {
    Slot *slots;
    unsigned char *carries; // INPUT_CAPACITY bytes a slot
    unsigned char *outs;    // OUTPUT_CAPACITY bytes a slot
    std::size_t capacity;
    std::uint32_t *released; // a stack of freed slot indices
    std::size_t released_count;
    std::size_t fresh; // slots below this have been used
    std::size_t count; // connections held
    unsigned char *input;
    unsigned char *output; // where an answer is composed: OUTPUT_CAPACITY bytes
    char *page;            // stdout's buffer
    int epoll;
    sigset_t idle_mask; // the signal mask while waiting: SIGTERM and SIGINT let through
    bool listen;
    bool listening;
    bool accept_paused; // accept4 ran out of descriptors or memory: wait for a close
    bool stopping;
    BodyBudget budget;
    std::uint32_t waiting_head;
    std::uint32_t waiting_tail;
};
Responder state;

volatile std::sig_atomic_t terminated = 0;

void on_terminate(int)
{
    terminated = 1;
}

std::uint32_t index_of(const Slot *s)
{
    return static_cast<std::uint32_t>(s - state.slots);
}

unsigned char *carry_of(const Slot *s)
{
    return state.carries + std::size_t{index_of(s)} * INPUT_CAPACITY;
}

unsigned char *out_of(const Slot *s)
{
    return state.outs + std::size_t{index_of(s)} * OUTPUT_CAPACITY;
}

bool output_pending(const Slot &s)
{
    return s.control_start < s.control_end || s.out_start < s.out_end;
}

// Input is not handled while the connection's output waits, while its request waits for room
// for its body, or once it only waits to close: the server's own flow control then holds it.
bool held(const Slot &s)
{
    return s.broken || s.close_after_output || output_pending(s) ||
           (s.phase == Phase::running && s.need == Need::memory);
}

// Sends bytes[*start, end) as far as the socket takes it, moving *start on; a failure breaks
// the connection.
void send_from(Slot *s, const unsigned char *bytes, std::size_t *start, std::size_t end)
{
    while (!s->broken && *start < end) {
        const ssize_t r = send(s->fd, bytes + *start, end - *start, MSG_NOSIGNAL);
        if (r > 0)
            *start += static_cast<std::size_t>(r);
        else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        else if (r == 0 || errno != EINTR)
            s->broken = true;
    }
}

// Sends what waits, the connection's own record first.
void flush_output(Slot *s)
{
    send_from(s, s->control, &s->control_start, s->control_end);
    if (s->control_start == s->control_end)
        send_from(s, out_of(s), &s->out_start, s->out_end);
}

void queue_control(Slot *s, const unsigned char *record, std::size_t length)
{
    std::memcpy(s->control, record, length);
    s->control_start = 0;
    s->control_end = length;
    flush_output(s);
}

void queue_end(Slot *s, std::uint16_t id, std::uint32_t app_status, std::uint8_t protocol)
{
    unsigned char record[FCGI_END_RECORD_LENGTH];
    encode_end_request(record, id, app_status, protocol);
    queue_control(s, record, sizeof record);
}

std::uint64_t tag(const Slot *s, bool backend)
{
    return (std::uint64_t{index_of(s)} << 1) | (backend ? 1U : 0U);
}

// Watches the flow's backend for `events`; a failure ends the connection, since the request
// could never go on.
void watch_backend(Slot *s, std::uint32_t events)
{
    if (s->backend_watching == events)
        return;
    epoll_event watch{};
    watch.events = events;
    watch.data.u64 = tag(s, true);
    const int op = s->backend_watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(state.epoll, op, s->flow.backend, &watch) != 0)
        s->broken = true;
    s->backend_watching = events;
}

void enqueue(Slot *s)
{
    if (s->queued)
        return;
    const std::uint32_t i = index_of(s);
    s->queued = true;
    s->next_waiting = NONE;
    s->prev_waiting = state.waiting_tail;
    if (state.waiting_tail == NONE)
        state.waiting_head = i;
    else
        state.slots[state.waiting_tail].next_waiting = i;
    state.waiting_tail = i;
    state.budget.waiting++;
}

void dequeue(Slot *s)
{
    if (!s->queued)
        return;
    if (s->prev_waiting == NONE)
        state.waiting_head = s->next_waiting;
    else
        state.slots[s->prev_waiting].next_waiting = s->next_waiting;
    if (s->next_waiting == NONE)
        state.waiting_tail = s->prev_waiting;
    else
        state.slots[s->next_waiting].prev_waiting = s->prev_waiting;
    s->queued = false;
    state.budget.waiting--;
}

// What the flow wrote to stdout joins the page kept for its request; stdout is emptied, so
// nothing is ever written to descriptor 1, not even at exit.
void keep_page(Slot *s)
{
    const std::size_t length = __fpending(stdout);
    if (length == 0)
        return;
    char *room = reinterpret_cast<char *>(out_of(s)) + FCGI_HEADER_LENGTH;
    if (!s->page_spilled && s->page_length + length > HEAD_CAPACITY) {
        std::memcpy(room, s->head, s->page_length);
        s->page_spilled = true;
    }
    std::memcpy((s->page_spilled ? room : s->head) + s->page_length, state.page, length);
    s->page_length += length;
    __fpurge(stdout);
}

// Sends a whole answer of the request in hand; what the socket does not take, or all of it
// while a record of the connection's own still waits, is kept to go later.
void send_answer(Slot *s, const unsigned char *bytes, std::size_t length)
{
    std::size_t sent = 0;
    if (!output_pending(*s))
        send_from(s, bytes, &sent, length);
    if (s->broken || sent == length)
        return;
    std::memcpy(out_of(s), bytes + sent, length - sent);
    s->out_start = 0;
    s->out_end = length - sent;
}

// The request is over: a connection without FCGI_KEEP_CONN closes once its output is sent.
void finish_request(Slot *s, const unsigned char *answer, std::size_t length)
{
    s->phase = Phase::idle;
    if (!s->keep || state.stopping)
        s->close_after_output = true;
    send_answer(s, answer, length);
}

// The page (what was kept of it and what stdout holds) as one STDOUT record, the end of the
// stream, and the end record with CGI mode's exit status.
void answer(Slot *s)
{
    unsigned char *out = state.output;
    const std::size_t rest = __fpending(stdout);
    const std::size_t length = s->page_length + rest;
    encode_header(out, FCGI_STDOUT, s->id, static_cast<std::uint16_t>(length));
    const unsigned char *kept = s->page_spilled ? out_of(s) + FCGI_HEADER_LENGTH
                                                : reinterpret_cast<unsigned char *>(s->head);
    std::memcpy(out + FCGI_HEADER_LENGTH, kept, s->page_length);
    std::memcpy(out + FCGI_HEADER_LENGTH + s->page_length, state.page, rest);
    __fpurge(stdout);
    std::size_t at = FCGI_HEADER_LENGTH + length;
    encode_header(out + at, FCGI_STDOUT, s->id, 0);
    at += FCGI_HEADER_LENGTH;
    encode_end_request(out + at, s->id, static_cast<std::uint32_t>(s->flow.exit_status),
                       FCGI_REQUEST_COMPLETE);
    finish_request(s, out, at + FCGI_END_RECORD_LENGTH);
}

// Runs the flow as far as it goes and waits where it says. A flow that is done has its
// resources released at once; its answer goes once the server has sent the end of FCGI_STDIN
// (lighttpd drops a page sent before it).
void drive(Slot *s)
{
    for (;;) {
        s->need = advance(&s->flow);
        // A page answered at once is composed straight from stdout.
        if (s->need != Need::done || !s->stdin_ended)
            keep_page(s);
        if (s->need != Need::input || !s->stdin_ended || s->flow.input_over)
            break;
        s->flow.input_over = true;
    }
    switch (s->need) {
    case Need::memory:
        enqueue(s);
        break;
    case Need::backend_writable:
        watch_backend(s, EPOLLOUT);
        break;
    case Need::backend_readable:
        watch_backend(s, EPOLLIN);
        break;
    case Need::done:
        end_flow(&s->flow);
        s->backend_watching = 0;
        state.accept_paused = false;
        if (s->stdin_ended)
            answer(s);
        break;
    case Need::input:
        break;
    }
}

// The parameters are whole: the request's flow starts.
void start_request(Slot *s)
{
    const KeptValue &method = s->params.request_method;
    const KeptValue &length = s->params.content_length;
    s->phase = Phase::running;
    s->page_length = 0;
    s->page_spilled = false;
    begin_flow(&s->flow, method.set ? method.text : nullptr, method.length,
               length.set ? length.text : nullptr, false, &state.budget);
    drive(s);
}

// Releases what the request in hand holds, if anything.
void drop_request(Slot *s)
{
    if (s->phase == Phase::running && s->need != Need::done) {
        end_flow(&s->flow);
        s->backend_watching = 0;
        state.accept_paused = false;
    }
    dequeue(s);
}

// FCGI_ABORT_REQUEST: the request is given up, its backend connection closed, and the server
// told so; no page is sent.
void abort_request(Slot *s)
{
    drop_request(s);
    unsigned char end[FCGI_END_RECORD_LENGTH];
    encode_end_request(end, s->id, 1, FCGI_REQUEST_COMPLETE);
    finish_request(s, end, sizeof end);
}

// The empty STDIN record: the body is whole as far as it came.
void end_stdin(Slot *s)
{
    if (s->stdin_ended)
        return;
    s->stdin_ended = true;
    if (s->need == Need::input) {
        s->flow.input_over = true;
        drive(s);
    } else if (s->need == Need::done) {
        answer(s);
    }
}

// A new request, or the refusal of one the connection cannot take now.
void begin_request(Slot *s, const RecordHeader &header, const unsigned char *content)
{
    BeginRequest begin{};
    if (!decode_begin_request(content, header.content_length, &begin)) {
        s->broken = true;
        return;
    }
    if (s->phase != Phase::idle) {
        // The same id again cannot be told from the request in hand.
        if (header.request_id == s->id)
            s->broken = true;
        else
            queue_end(s, header.request_id, 0, FCGI_CANT_MPX_CONN);
        return;
    }
    if (begin.role != FCGI_RESPONDER) {
        queue_end(s, header.request_id, 0, FCGI_UNKNOWN_ROLE);
        if ((begin.flags & FCGI_KEEP_CONN) == 0)
            s->close_after_output = true;
        return;
    }
    s->id = header.request_id;
    s->keep = (begin.flags & FCGI_KEEP_CONN) != 0;
    s->phase = Phase::params;
    s->stdin_ended = false;
    reset_params(&s->params);
}

// The records needed whole: BEGIN_REQUEST and FCGI_GET_VALUES.
void handle_whole(Slot *s, const RecordHeader &header, const unsigned char *content)
{
    if (header.type == FCGI_BEGIN_REQUEST) {
        begin_request(s, header, content);
        return;
    }
    unsigned char answer[FCGI_VALUES_RESULT_CAPACITY];
    const auto most = static_cast<unsigned>(state.capacity);
    const std::size_t length =
        answer_get_values(content, header.content_length, most, most, answer);
    if (length == 0)
        s->broken = true;
    else
        queue_control(s, answer, length);
}

// A record whose content is taken as it comes has begun: what its header alone decides.
void begin_streamed(Slot *s, const RecordHeader &header)
{
    if (header.request_id == 0) {
        unsigned char answer[FCGI_UNKNOWN_TYPE_LENGTH];
        encode_unknown_type(answer, header.type);
        queue_control(s, answer, sizeof answer);
        return;
    }
    // Records of any other request are left unanswered.
    if (s->phase == Phase::idle || header.request_id != s->id)
        return;
    switch (header.type) {
    case FCGI_ABORT_REQUEST:
        abort_request(s);
        break;
    case FCGI_PARAMS:
        if (s->phase != Phase::params || header.content_length > 0)
            break;
        if (params_complete(s->params))
            start_request(s);
        else
            s->broken = true;
        break;
    case FCGI_STDIN:
        if (s->phase == Phase::params)
            s->broken = true;
        else if (header.content_length == 0)
            end_stdin(s);
        break;
    default:
        break;
    }
}

// Content of the record in hand; returns how much was taken: all of it, unless the body must
// wait for room for its buffer.
std::size_t take_content(Slot *s, const unsigned char *data, std::size_t length)
{
    const RecordHeader &record = s->record;
    if (record.request_id == 0 || s->phase == Phase::idle || record.request_id != s->id)
        return length;
    if (record.type == FCGI_PARAMS && s->phase == Phase::params) {
        if (!feed_params(&s->params, data, length))
            s->broken = true;
        return length;
    }
    if (record.type != FCGI_STDIN || s->phase != Phase::running || s->stdin_ended)
        return length;
    if (s->need == Need::memory)
        return 0;
    // Past the declared length, or once the flow took what it wanted, the body is dropped.
    if (s->need != Need::input)
        return length;
    Flow &flow = s->flow;
    const std::size_t take = length < flow.want ? length : flow.want;
    if (flow.sink != nullptr) {
        std::memcpy(flow.sink, data, take);
        flow.sink += take;
    }
    flow.want -= take;
    if (flow.want == 0) {
        flow.input_over = true;
        drive(s);
    }
    return length;
}

// Handles what in[0, length) holds, record by record, until it runs out, the connection
// breaks or its input is held; returns the bytes handled.
std::size_t handle_input(Slot *s, const unsigned char *in, std::size_t length)
{
    std::size_t at = 0;
    while (at < length && !held(*s)) {
        if (s->content_left > 0) {
            const std::size_t piece = s->content_left < length - at ? s->content_left : length - at;
            const std::size_t taken = take_content(s, in + at, piece);
            at += taken;
            s->content_left -= taken;
            if (taken < piece)
                break;
            continue;
        }
        if (s->padding_left > 0) {
            const std::size_t skip = s->padding_left < length - at ? s->padding_left : length - at;
            at += skip;
            s->padding_left -= skip;
            continue;
        }
        RecordHeader header{};
        const Scan scan = scan_record(in + at, length - at, &header);
        if (scan == Scan::bad) {
            s->broken = true;
            break;
        }
        if (length - at < FCGI_HEADER_LENGTH)
            break;
        const bool whole = header.type == FCGI_BEGIN_REQUEST
                               ? header.request_id != 0
                               : header.type == FCGI_GET_VALUES && header.request_id == 0;
        if (whole) {
            if (scan != Scan::whole)
                break;
            handle_whole(s, header, in + at + FCGI_HEADER_LENGTH);
            at += record_length(header);
            continue;
        }
        at += FCGI_HEADER_LENGTH;
        s->record = header;
        s->content_left = header.content_length;
        s->padding_left = header.padding_length;
        begin_streamed(s, header);
    }
    return at;
}

// Handles in[0, length) and keeps what is left for later.
void handle(Slot *s, const unsigned char *in, std::size_t length)
{
    const std::size_t used = handle_input(s, in, length);
    s->carried = length - used;
    if (s->carried > 0)
        std::memcpy(carry_of(s), in + used, s->carried);
    s->stalled = s->carried > 0 && held(*s);
}

// Reads what the server sent after what was kept; its end or an error breaks the connection.
void read_input(Slot *s)
{
    unsigned char *in = state.input;
    if (s->carried > 0)
        std::memcpy(in, carry_of(s), s->carried);
    const ssize_t r = read(s->fd, in + s->carried, INPUT_CAPACITY - s->carried);
    if (r > 0) {
        handle(s, in, s->carried + static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        s->broken = true;
    }
}

// What epoll watches of the connection: its input unless held, its output while some waits,
// and always its hang-up.
void update_interest(Slot *s)
{
    std::uint32_t events = EPOLLRDHUP;
    if (!held(*s))
        events |= EPOLLIN;
    if (output_pending(*s))
        events |= EPOLLOUT;
    if (events == s->watching)
        return;
    epoll_event watch{};
    watch.events = events;
    watch.data.u64 = tag(s, false);
    if (epoll_ctl(state.epoll, EPOLL_CTL_MOD, s->fd, &watch) != 0)
        s->broken = true;
    s->watching = events;
}

void close_slot(Slot *s)
{
    drop_request(s);
    close(s->fd);
    s->fd = -1;
    state.released[state.released_count++] = index_of(s);
    state.count--;
    state.accept_paused = false;
}

// After anything happened on a connection: input that a hold stopped goes on once the hold is
// over, a finished or broken connection is closed, and epoll watches what is left to wait for.
void settle(Slot *s)
{
    while (s->stalled && !held(*s)) {
        std::memcpy(state.input, carry_of(s), s->carried);
        handle(s, state.input, s->carried);
    }
    if (!s->broken && s->close_after_output && !output_pending(*s))
        s->broken = true;
    if (s->broken)
        close_slot(s);
    else
        update_interest(s);
}

void on_connection(Slot *s, std::uint32_t events)
{
    if ((events & EPOLLOUT) != 0)
        flush_output(s);
    if (!held(*s) && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        read_input(s);
    else if (held(*s) && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        s->broken = true;
    settle(s);
}

void on_backend(Slot *s)
{
    if (s->phase == Phase::running &&
        (s->need == Need::backend_writable || s->need == Need::backend_readable))
        drive(s);
    settle(s);
}

// Gives the waiting requests room for their bodies, first come first served.
void admit_waiting()
{
    while (state.waiting_head != NONE) {
        Slot *s = &state.slots[state.waiting_head];
        state.budget.admitting = true;
        drive(s);
        state.budget.admitting = false;
        if (s->need == Need::memory)
            return;
        dequeue(s);
        settle(s);
    }
}

// A free slot for fd; false when there is none or epoll cannot watch it.
bool adopt(int fd)
{
    std::size_t i = 0;
    if (state.released_count > 0)
        i = state.released[--state.released_count];
    else if (state.fresh < state.capacity)
        i = state.fresh++;
    else
        return false;
    Slot *s = &state.slots[i];
    *s = Slot{};
    s->fd = fd;
    s->prev_waiting = NONE;
    s->next_waiting = NONE;
    s->watching = EPOLLIN | EPOLLRDHUP;
    epoll_event watch{};
    watch.events = s->watching;
    watch.data.u64 = tag(s, false);
    if (epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &watch) != 0) {
        s->fd = -1;
        state.released[state.released_count++] = static_cast<std::uint32_t>(i);
        return false;
    }
    state.count++;
    // The first request is usually there already.
    read_input(s);
    settle(s);
    return true;
}

// Takes one waiting connection from the listening socket, if another process has not. Out of
// descriptors or memory, accepting pauses until a connection or a backend closes, so that a
// listener that stays ready cannot make the loop spin.
void accept_connection()
{
    const int fd = accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            state.accept_paused = true;
        return;
    }
    if (!adopt(fd))
        close(fd);
}

// Watches the listening socket while there is room. EPOLLEXCLUSIVE wakes one of the processes
// that wait on the socket for a new connection, not all of them.
void watch_listener()
{
    const bool wanted =
        state.listen && !state.stopping && !state.accept_paused && state.count < state.capacity;
    if (wanted == state.listening)
        return;
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLEXCLUSIVE;
    watch.data.u64 = LISTENER_TAG;
    if (epoll_ctl(state.epoll, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, STDIN_FILENO, &watch) == 0)
        state.listening = wanted;
}

// SIGTERM or SIGINT: no new connection or request; idle connections close now, the others once
// their request is answered.
void stop()
{
    state.stopping = true;
    for (std::size_t i = 0; i < state.fresh; ++i) {
        Slot *s = &state.slots[i];
        if (s->fd == -1)
            continue;
        s->keep = false;
        if (s->phase == Phase::idle) {
            // An answer on its way still goes; management answers nobody reads do not.
            s->close_after_output = true;
            s->broken = s->out_start == s->out_end;
            settle(s);
        }
    }
}

// Reserves room that is touched only as it is used.
void *reserve(std::size_t size)
{
    void *room = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return room == MAP_FAILED ? nullptr : room;
}

// The connection table and its buffers for `connections`; false when the room is refused.
bool reserve_slots(std::size_t connections)
{
    const std::size_t sizes[] = {connections * sizeof(Slot), connections * sizeof(std::uint32_t),
                                 connections * INPUT_CAPACITY, connections * OUTPUT_CAPACITY};
    void *rooms[4] = {};
    bool reserved = true;
    for (std::size_t i = 0; i < 4; ++i) {
        rooms[i] = reserve(sizes[i]);
        reserved = reserved && rooms[i] != nullptr;
    }
    if (!reserved) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (rooms[i] != nullptr)
                munmap(rooms[i], sizes[i]);
        }
        return false;
    }
    state.slots = static_cast<Slot *>(rooms[0]);
    state.released = static_cast<std::uint32_t *>(rooms[1]);
    state.carries = static_cast<unsigned char *>(rooms[2]);
    state.outs = static_cast<unsigned char *>(rooms[3]);
    state.capacity = connections;
    return true;
}

// Start-up of serve_fastcgi: signals, the allocator, and the descriptor limit, which sizes the
// connection table.
bool prepare(std::size_t *connections)
{
    // SIGTERM and SIGINT are held back except while the loop waits, so that a step in progress
    // always finishes and the wait cannot miss them; no SA_RESTART, so the wait wakes.
    struct sigaction term {
    };
    term.sa_handler = on_terminate;
    sigemptyset(&term.sa_mask);
    if (sigaction(SIGTERM, &term, nullptr) != 0 || sigaction(SIGINT, &term, nullptr) != 0 ||
        signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return false;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
        return false;

    // A fixed mmap threshold: the C library would otherwise raise it after a large body is
    // freed, and later bodies would stay resident in the heap.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
        (void)getrlimit(RLIMIT_NOFILE, &files);
    }
    const std::size_t usable =
        files.rlim_cur > OWN_DESCRIPTORS + 2 ? files.rlim_cur - OWN_DESCRIPTORS : 2;
    *connections = usable / 2 < MOST_CONNECTIONS ? usable / 2 : MOST_CONNECTIONS;

    // Several processes may wait on the one socket: those that lose the race must not block.
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return flags != -1 && fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

bool open_responder(std::size_t connections, bool listen)
{
    state = Responder{};
    state.waiting_head = NONE;
    state.waiting_tail = NONE;
    state.listen = listen;
    state.budget.cap = BODY_MEMORY_CAP;
    while (!reserve_slots(connections)) {
        if (connections == 1)
            return false;
        connections /= 2;
    }
    // The mask of the waits: the one in force, SIGTERM and SIGINT let through.
    if (sigprocmask(SIG_BLOCK, nullptr, &state.idle_mask) != 0)
        return false;
    sigdelset(&state.idle_mask, SIGTERM);
    sigdelset(&state.idle_mask, SIGINT);
    state.input = static_cast<unsigned char *>(reserve(INPUT_CAPACITY));
    state.output = static_cast<unsigned char *>(reserve(OUTPUT_CAPACITY));
    state.page = static_cast<char *>(reserve(PAGE_CAPACITY));
    state.epoll = epoll_create1(EPOLL_CLOEXEC);
    // The writer's pages stay in stdout's buffer, larger than any page, so it is never flushed
    // to descriptor 1.
    return state.input != nullptr && state.output != nullptr && state.page != nullptr &&
           state.epoll != -1 && setvbuf(stdout, state.page, _IOFBF, PAGE_CAPACITY) == 0;
}

bool adopt_connection(int fd)
{
    return !state.stopping && adopt(fd);
}

std::size_t held_connections()
{
    return state.count;
}

bool run_responder(int timeout_ms)
{
    if (terminated != 0 && !state.stopping)
        stop();
    if (state.stopping && state.count == 0)
        return false;
    watch_listener();
    epoll_event events[EVENT_BATCH];
    const int ready = epoll_pwait(state.epoll, events, EVENT_BATCH, timeout_ms, &state.idle_mask);
    bool incoming = false;
    for (int i = 0; i < ready; ++i) {
        const std::uint64_t t = events[i].data.u64;
        if (t == LISTENER_TAG) {
            incoming = true;
            continue;
        }
        Slot *s = &state.slots[t >> 1];
        if (s->fd == -1)
            continue;
        if ((t & 1U) != 0)
            on_backend(s);
        else
            on_connection(s, events[i].events);
    }
    admit_waiting();
    if (incoming && !state.stopping)
        accept_connection();
    return true;
}

int serve_fastcgi()
{
    std::size_t connections = 0;
    if (!prepare(&connections) || !open_responder(connections, true))
        return 1;
    confine_responder(BACKEND_PORT);
    while (run_responder(-1)) {
    }
    return 0;
}
