// One connection's records, dispatched to its requests, and its answers queued in order.
#include "fastcgi_connection.h"

#include "figures.h"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static std::size_t index_of(const Tables *t, const Connection *c)
{
    return static_cast<std::size_t>(c - t->connections);
}

static unsigned char *carry_of(const Tables *t, const Connection *c)
{
    return t->carries + index_of(t, c) * t->carry_stride;
}

static unsigned char *queue_of(const Tables *t, const Connection *c)
{
    return t->queues + index_of(t, c) * t->queue_stride;
}

static std::size_t queue_room(const Connection *c)
{
    return QUEUE_CAPACITY - (c->out_end - c->out_start);
}

// Sends bytes[0, length) as far as the socket takes it; returns how much went. A failure
// closes the connection.
static std::size_t send_some(Connection *c, const unsigned char *bytes, std::size_t length)
{
    std::size_t sent = 0;
    while (sent < length && c->wait != ConnectionWait::close) {
        const ssize_t r = send(c->fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (r > 0)
            sent += static_cast<std::size_t>(r);
        else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else if (r == 0 || errno != EINTR)
            c->wait = ConnectionWait::close;
    }
    return sent;
}

// Sends what the queue holds; once it is all gone the queue starts again at its front.
static void flush_queue(Tables *t, Connection *c)
{
    c->out_start += send_some(c, queue_of(t, c) + c->out_start, c->out_end - c->out_start);
    if (c->out_start < c->out_end && c->wait != ConnectionWait::close)
        return;
    c->out_start = 0;
    c->out_end = 0;
    c->answers_end = 0;
}

// Sends bytes after what waits: straight to the socket when nothing waits, and what it does
// not take joins the queue. The caller has made sure of the room.
static void send_out(Tables *t, Connection *c, const unsigned char *bytes, std::size_t length)
{
    const std::size_t sent = c->out_start == c->out_end ? send_some(c, bytes, length) : 0;
    if (sent == length || c->wait == ConnectionWait::close)
        return;
    unsigned char *queue = queue_of(t, c);
    if (c->out_end + (length - sent) > QUEUE_CAPACITY) {
        std::memmove(queue, queue + c->out_start, c->out_end - c->out_start);
        c->out_end -= c->out_start;
        c->answers_end -= c->answers_end > c->out_start ? c->out_start : c->answers_end;
        c->out_start = 0;
    }
    std::memcpy(queue + c->out_end, bytes + sent, length - sent);
    c->out_end += length - sent;
    c->touched = true;
}

static void send_end(Tables *t, Connection *c, std::uint16_t id, std::uint32_t app_status,
                     std::uint8_t protocol)
{
    unsigned char record[FCGI_END_RECORD_LENGTH];
    encode_end_request(record, id, app_status, protocol);
    send_out(t, c, record, sizeof record);
}

static Request *find_request(Tables *t, const Connection *c, std::uint16_t id)
{
    for (std::uint32_t i = c->first; i != NO_REQUEST; i = t->requests[i].next) {
        if (t->requests[i].id == id)
            return &t->requests[i];
    }
    return nullptr;
}

// A free request of the process's table linked to the connection, or null when all are taken.
static Request *add_request(Tables *t, Connection *c, std::uint16_t id, bool keep)
{
    std::uint32_t i = 0;
    if (t->free_count > 0)
        i = t->free_requests[--t->free_count];
    else if (t->fresh < t->request_capacity)
        i = static_cast<std::uint32_t>(t->fresh++);
    else
        return nullptr;
    Request *r = &t->requests[i];
    r->index = i;
    open_request(r, static_cast<std::uint32_t>(index_of(t, c)), id, keep);
    r->prev = NO_REQUEST;
    r->next = c->first;
    if (c->first != NO_REQUEST)
        t->requests[c->first].prev = i;
    c->first = i;
    c->requests++;
    return r;
}

// The request is over, answered or given up: its slot goes back to the table. A request
// without FCGI_KEEP_CONN ends its connection once the others are answered too.
static void remove_request(Tables *t, Connection *c, Request *r)
{
    drop_request(&t->context, r);
    if (r->prev == NO_REQUEST)
        c->first = r->next;
    else
        t->requests[r->prev].next = r->next;
    if (r->next != NO_REQUEST)
        t->requests[r->next].prev = r->prev;
    c->requests--;
    if (c->current == r->index)
        c->current = NO_REQUEST;
    if (!r->keep)
        c->ending = true;
    t->free_requests[t->free_count++] = r->index;
}

// A failed call of a request's steps ends the connection: the request could never go on.
static void check(Connection *c, bool ok)
{
    if (!ok)
        c->wait = ConnectionWait::close;
}

// FCGI_BEGIN_REQUEST: a new request, or the refusal of one the connection cannot take.
static void begin_request(Tables *t, Connection *c, const RecordHeader &header,
                          const unsigned char *content)
{
    BeginRequest begin{};
    // The same id as a request in hand cannot be told from it.
    if (!decode_begin_request(content, header.content_length, &begin) ||
        find_request(t, c, header.request_id) != nullptr) {
        c->wait = ConnectionWait::close;
        return;
    }
    const bool keep = (begin.flags & FCGI_KEEP_CONN) != 0;
    if (begin.role != FCGI_RESPONDER) {
        send_end(t, c, header.request_id, 0, FCGI_UNKNOWN_ROLE);
        c->ending = c->ending || !keep;
        return;
    }
    if (c->ending || add_request(t, c, header.request_id, keep) == nullptr) {
        send_end(t, c, header.request_id, 0, FCGI_OVERLOADED);
        count_overloaded();
    }
}

// The records needed whole: BEGIN_REQUEST and FCGI_GET_VALUES.
static void handle_whole(Tables *t, Connection *c, const RecordHeader &header,
                         const unsigned char *content)
{
    if (header.type == FCGI_BEGIN_REQUEST) {
        begin_request(t, c, header, content);
        return;
    }
    unsigned char answer[FCGI_VALUES_RESULT_CAPACITY];
    const std::size_t length = answer_get_values(
        content, header.content_length, static_cast<unsigned>(t->connection_capacity),
        static_cast<unsigned>(t->request_capacity), answer);
    if (length == 0)
        c->wait = ConnectionWait::close;
    else
        send_out(t, c, answer, length);
}

// A record whose content is taken as it comes has begun: what its header alone decides.
static void begin_streamed(Tables *t, Connection *c, const RecordHeader &header)
{
    c->current = NO_REQUEST;
    if (header.request_id == 0) {
        unsigned char answer[FCGI_UNKNOWN_TYPE_LENGTH];
        encode_unknown_type(answer, header.type);
        send_out(t, c, answer, sizeof answer);
        return;
    }
    // Records of a request not in hand are left unanswered.
    Request *r = find_request(t, c, header.request_id);
    if (r == nullptr)
        return;
    switch (header.type) {
    case FCGI_ABORT_REQUEST:
        // The request is given up and its backend connection closed; no page is sent.
        remove_request(t, c, r);
        send_end(t, c, header.request_id, 1, FCGI_REQUEST_COMPLETE);
        break;
    case FCGI_PARAMS:
        if (r->wait != RequestWait::params)
            break;
        if (header.content_length > 0)
            c->current = r->index;
        else if (params_complete(r->params))
            check(c, start_request(&t->context, r));
        else
            c->wait = ConnectionWait::close;
        break;
    case FCGI_STDIN:
        if (r->wait == RequestWait::params)
            c->wait = ConnectionWait::close;
        else if (header.content_length == 0)
            check(c, end_stdin(&t->context, r));
        else
            c->current = r->index;
        break;
    default:
        break;
    }
}

// Content of the record in hand; returns how much was taken: all of it, unless the body must
// wait for room for its buffer.
static std::size_t take_content(Tables *t, Connection *c, const unsigned char *data,
                                std::size_t length)
{
    if (c->current == NO_REQUEST)
        return length;
    Request *r = &t->requests[c->current];
    if (c->record.type == FCGI_PARAMS) {
        if (!feed_params(&r->params, data, length))
            c->wait = ConnectionWait::close;
        return length;
    }
    std::size_t taken = 0;
    check(c, take_stdin(&t->context, r, data, length, &taken));
    if (taken < length && c->wait == ConnectionWait::records)
        c->wait = ConnectionWait::body_room;
    return taken;
}

// Dispatches what in[0, length) holds, record by record, until it runs out, the connection
// closes or its input is held; returns the bytes handled.
static std::size_t dispatch(Tables *t, Connection *c, const unsigned char *in, std::size_t length)
{
    std::size_t at = 0;
    while (at < length && c->wait == ConnectionWait::records) {
        if (c->content_left > 0) {
            const std::size_t piece = c->content_left < length - at ? c->content_left : length - at;
            const std::size_t taken = take_content(t, c, in + at, piece);
            at += taken;
            c->content_left -= taken;
            continue;
        }
        if (c->padding_left > 0) {
            const std::size_t skip = c->padding_left < length - at ? c->padding_left : length - at;
            at += skip;
            c->padding_left -= skip;
            continue;
        }
        // Each record may bring one answer: there must be room for it first.
        if (queue_room(c) < ANSWER_CAPACITY) {
            c->wait = ConnectionWait::output_drain;
            break;
        }
        RecordHeader header{};
        const Scan scan = scan_record(in + at, length - at, &header);
        if (scan == Scan::bad) {
            c->wait = ConnectionWait::close;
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
            handle_whole(t, c, header, in + at + FCGI_HEADER_LENGTH);
            at += record_length(header);
            continue;
        }
        at += FCGI_HEADER_LENGTH;
        c->record = header;
        c->content_left = header.content_length;
        c->padding_left = header.padding_length;
        begin_streamed(t, c, header);
    }
    return at;
}

// Input came while the connection holds its input for a request's room: an FCGI_ABORT_REQUEST
// for a request that waits for room is acted on now, though the records before it stay unread.
// The input is looked at, not taken, up to a record's bound past the held point; the record
// itself is met again when the input goes on, for an id no longer in hand.
static void look_for_aborts(Tables *t, Connection *c)
{
    unsigned char *in = t->input;
    std::memcpy(in, carry_of(t, c), c->carried);
    const ssize_t r = recv(c->fd, in + c->carried, INPUT_CAPACITY - c->carried, MSG_PEEK);
    const std::size_t length = c->carried + (r > 0 ? static_cast<std::size_t>(r) : 0);
    std::size_t at = c->content_left + c->padding_left;
    while (at <= length && length - at >= FCGI_HEADER_LENGTH) {
        const RecordHeader header = decode_header(in + at);
        if (header.version != FCGI_VERSION_1)
            return;
        Request *aborted =
            header.type == FCGI_ABORT_REQUEST ? find_request(t, c, header.request_id) : nullptr;
        if (aborted != nullptr && aborted->wait == RequestWait::room &&
            queue_room(c) >= FCGI_END_RECORD_LENGTH) {
            remove_request(t, c, aborted);
            send_end(t, c, header.request_id, 1, FCGI_REQUEST_COMPLETE);
        }
        at += record_length(header);
    }
}

// Dispatches in[0, length) and keeps what is left in the carry; once the input is held for a
// request's room, what came after the held point is looked at for aborts.
static void handle(Tables *t, Connection *c, const unsigned char *in, std::size_t length)
{
    const std::size_t used = dispatch(t, c, in, length);
    c->carried = length - used;
    if (c->carried > 0) {
        std::memcpy(carry_of(t, c), in + used, c->carried);
        c->touched = true;
    }
    c->stalled = c->carried > 0 && c->wait != ConnectionWait::records;
    if (c->wait == ConnectionWait::body_room)
        look_for_aborts(t, c);
}

// Reads what the server sent after what was kept; its end or an error closes the connection.
static void read_input(Tables *t, Connection *c)
{
    unsigned char *in = t->input;
    if (c->carried > 0)
        std::memcpy(in, carry_of(t, c), c->carried);
    std::size_t room = INPUT_CAPACITY - c->carried;
    if (t->budget.waiting > 0 && room > SHORT_READ)
        room = SHORT_READ;
    const ssize_t r = read(c->fd, in + c->carried, room);
    if (r > 0)
        handle(t, c, in, c->carried + static_cast<std::size_t>(r));
    else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        c->wait = ConnectionWait::close;
}

// Sends the answers that are ready, as the queue has room; each request answered is over.
static void send_answers(Tables *t, Connection *c)
{
    std::uint32_t i = c->first;
    while (i != NO_REQUEST && c->wait != ConnectionWait::close) {
        Request *r = &t->requests[i];
        i = r->next;
        if (r->wait != RequestWait::output_room)
            continue;
        if (queue_room(c) < ANSWER_CAPACITY)
            return;
        const std::size_t length = frame_answer(r, t->page, t->output);
        remove_request(t, c, r);
        send_out(t, c, t->output, length);
        if (c->out_end > c->out_start)
            c->answers_end = c->out_end;
    }
}

// What epoll watches of the connection: its input while it reads, its output while some
// waits, and always its hang-up.
static void update_interest(Tables *t, Connection *c)
{
    std::uint32_t events = EPOLLRDHUP;
    if (c->wait == ConnectionWait::records)
        events |= EPOLLIN;
    // While the input is held for room, each arrival is reported once, to look for an abort.
    if (c->wait == ConnectionWait::body_room)
        events |= EPOLLIN | EPOLLET;
    if (c->out_start < c->out_end)
        events |= EPOLLOUT;
    if (events == c->watching)
        return;
    epoll_event watch{};
    watch.events = events;
    watch.data.u64 = connection_tag(t, c);
    if (epoll_ctl(t->context.epoll, EPOLL_CTL_MOD, c->fd, &watch) != 0)
        c->wait = ConnectionWait::close;
    c->watching = events;
}

// Releases the connection's requests and everything it holds, closes it and frees its slot.
static void close_connection(Tables *t, Connection *c)
{
    while (c->first != NO_REQUEST)
        remove_request(t, c, &t->requests[c->first]);
    close(c->fd);
    c->fd = -1;
    // What a connection's carry and queue held goes back to the system, so that resident
    // memory follows the connections open now, not the most there ever were.
    if (c->touched) {
        (void)madvise(carry_of(t, c), INPUT_CAPACITY, MADV_DONTNEED);
        (void)madvise(queue_of(t, c), QUEUE_CAPACITY, MADV_DONTNEED);
    }
    t->free_connections[t->free_connection_count++] = static_cast<std::uint32_t>(index_of(t, c));
    t->held--;
}

// After anything happened on a connection or its requests: ready answers go, a hold that is
// over lets the kept input go on, a connection that is done closes, and epoll watches what is
// left to wait for.
static void settle(Tables *t, Connection *c)
{
    // While the process stops, a connection takes the requests of the read that brought them
    // and no more: it closes right after their answers, before its server can send another.
    if (t->stopping && c->requests > 0)
        c->ending = true;
    for (;;) {
        send_answers(t, c);
        if (c->wait == ConnectionWait::output_drain && queue_room(c) >= ANSWER_CAPACITY)
            c->wait = ConnectionWait::records;
        if (c->wait == ConnectionWait::body_room &&
            (c->current == NO_REQUEST || t->requests[c->current].wait != RequestWait::room))
            c->wait = ConnectionWait::records;
        if (!c->stalled || c->wait != ConnectionWait::records)
            break;
        std::memcpy(t->input, carry_of(t, c), c->carried);
        handle(t, c, t->input, c->carried);
    }
    if (c->wait != ConnectionWait::close && c->ending && c->requests == 0 &&
        (c->out_start == c->out_end || (t->stopping && c->answers_end <= c->out_start)))
        c->wait = ConnectionWait::close;
    if (c->wait == ConnectionWait::close)
        close_connection(t, c);
    else
        update_interest(t, c);
}

void open_connection(Tables *t, Connection *c, int fd)
{
    *c = Connection{};
    c->fd = fd;
    c->current = NO_REQUEST;
    c->first = NO_REQUEST;
    c->watching = EPOLLIN | EPOLLRDHUP;
    c->wait = ConnectionWait::records;
    t->held++;
    read_input(t, c);
    settle(t, c);
}

void on_connection_event(Tables *t, Connection *c, std::uint32_t events)
{
    if ((events & EPOLLOUT) != 0)
        flush_queue(t, c);
    if (c->wait == ConnectionWait::records &&
        (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        read_input(t, c);
    else if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        c->wait = ConnectionWait::close;
    else if (c->wait == ConnectionWait::body_room && (events & EPOLLIN) != 0)
        look_for_aborts(t, c);
    settle(t, c);
}

void on_backend_event(Tables *t, Request *r)
{
    // An event of a batch may be for a request that is over since, its slot free or taken anew.
    if (r->wait != RequestWait::backend_writable && r->wait != RequestWait::backend_readable)
        return;
    Connection *c = &t->connections[r->connection];
    check(c, run_request(&t->context, r));
    settle(t, c);
}

void admit_waiting(Tables *t)
{
    for (std::uint32_t i = admit_next(&t->budget); i != NO_TICKET; i = admit_next(&t->budget)) {
        Request *r = &t->requests[i];
        Connection *c = &t->connections[r->connection];
        check(c, run_request(&t->context, r));
        settle(t, c);
    }
}

void stop_connection(Tables *t, Connection *c)
{
    // A server that keeps its connections may have sent a request on this one already: what
    // has reached the socket is read, and a request begun there is answered.
    if (c->wait == ConnectionWait::records)
        read_input(t, c);
    c->ending = true;
    settle(t, c);
}
