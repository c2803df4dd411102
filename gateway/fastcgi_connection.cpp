// One connection's records, dispatched to its requests, and its answers queued in the order
// they became ready.
#include "fastcgi_connection.h"

#include "figures.h"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static std::uint32_t index_of(const Tables *t, const Connection *c)
{
    return static_cast<std::uint32_t>(c - t->connections);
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

// The connection is to close at the end of what is being handled.
static void close_now(Connection *c)
{
    c->life = Life::closing;
}

// The connection takes no new request; it closes once those in hand are answered.
static void end_serving(Connection *c)
{
    if (c->life == Life::serving)
        c->life = Life::ending;
}

// Sends bytes[0, length) as far as the socket takes it; returns how much went. A failure
// closes the connection.
static std::size_t send_some(Connection *c, const unsigned char *bytes, std::size_t length)
{
    std::size_t sent = 0;
    while (sent < length && c->life != Life::closing) {
        const ssize_t r = send(c->fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (r > 0)
            sent += static_cast<std::size_t>(r);
        else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else if (r == 0 || errno != EINTR)
            close_now(c);
    }
    return sent;
}

// Sends what the queue holds; once it is all gone the queue starts again at its front.
static void flush_queue(Tables *t, Connection *c)
{
    c->out_start += send_some(c, queue_of(t, c) + c->out_start, c->out_end - c->out_start);
    if (c->out_start < c->out_end && c->life != Life::closing)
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
    if (sent == length || c->life == Life::closing)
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
    c->pages_used = true;
}

static void send_end(Tables *t, Connection *c, std::uint16_t id, std::uint32_t app_status,
                     std::uint8_t protocol)
{
    unsigned char record[FCGI_END_RECORD_LENGTH];
    encode_end_request(record, id, app_status, protocol);
    send_out(t, c, record, sizeof record);
}

// The connection's request of this id, through the process's index.
static Request *find_request(Tables *t, const Connection *c, std::uint16_t id)
{
    const std::uint32_t i = find_in_index(&t->index, index_of(t, c), id);
    return i == UINT32_MAX ? nullptr : &t->requests[i];
}

// The request's answer may go: it joins the end of its connection's ready queue, once.
static void note_ready(Tables *t, Connection *c, const Request *r)
{
    const std::uint32_t i = r->index;
    if (request_wait(r) != RequestWait::output_room || t->ready_next[i] != NOT_READY)
        return;
    t->ready_next[i] = NO_REQUEST;
    t->ready_prev[i] = c->ready_last;
    if (c->ready_last == NO_REQUEST)
        c->ready_first = i;
    else
        t->ready_next[c->ready_last] = i;
    c->ready_last = i;
}

// The request leaves its connection's ready queue, if it is in it.
static void leave_ready(Tables *t, Connection *c, std::uint32_t i)
{
    if (t->ready_next[i] == NOT_READY)
        return;
    const std::uint32_t before = t->ready_prev[i];
    const std::uint32_t after = t->ready_next[i];
    if (before == NO_REQUEST)
        c->ready_first = after;
    else
        t->ready_next[before] = after;
    if (after == NO_REQUEST)
        c->ready_last = before;
    else
        t->ready_prev[after] = before;
    t->ready_next[i] = NOT_READY;
}

// Keeps the connection's count of requests that wait for STDIN content up to date with r.
static void count_needing_input(Tables *t, Connection *c, const Request *r, bool needs)
{
    bool &counted = t->counted_needing_input[r->index];
    if (counted == needs)
        return;
    counted = needs;
    if (needs)
        c->needing_input++;
    else
        c->needing_input--;
}

// A request's step has run: a failed call ends the connection, since the request could never
// go on; an answer that may go now joins the ready queue.
static void took_step(Tables *t, Connection *c, const Request *r, bool ok)
{
    count_needing_input(t, c, r, request_wait(r) == RequestWait::input);
    if (ok)
        note_ready(t, c, r);
    else
        close_now(c);
}

// The request cannot wait for room without a deadlock: it is answered as a refused allocation
// is, once its body has been read and dropped.
static void refuse_room(Tables *t, Connection *c, Request *r)
{
    room_refused(&r->flow);
    took_step(t, c, r, run_request(&t->context, r));
}

// A free request of the process's table linked to the connection, or null when all are taken.
static Request *add_request(Tables *t, Connection *c, std::uint16_t id, bool keep)
{
    std::uint32_t i = 0;
    if (t->free_count > 0)
        i = t->free_requests[--t->free_count];
    else if (t->never_used < t->request_capacity)
        i = static_cast<std::uint32_t>(t->never_used++);
    else
        return nullptr;
    Request *r = &t->requests[i];
    r->index = i;
    open_request(r, index_of(t, c), id, keep);
    add_to_index(&t->index, index_of(t, c), id, i);
    t->ready_next[i] = NOT_READY;
    t->counted_needing_input[i] = false;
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
    leave_ready(t, c, r->index);
    count_needing_input(t, c, r, false);
    remove_from_index(&t->index, index_of(t, c), r->id);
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
        end_serving(c);
    t->free_requests[t->free_count++] = r->index;
}

// FCGI_BEGIN_REQUEST: a new request, or the refusal of one the connection cannot take.
static void begin_request(Tables *t, Connection *c, const RecordHeader &header,
                          const unsigned char *content)
{
    BeginRequest begin{};
    // The same id as a request in hand cannot be told from it.
    if (!decode_begin_request(content, header.content_length, &begin) ||
        find_in_index(&t->index, index_of(t, c), header.request_id) != UINT32_MAX) {
        close_now(c);
        return;
    }
    const bool keep = (begin.flags & FCGI_KEEP_CONN) != 0;
    if (begin.role != FCGI_RESPONDER) {
        send_end(t, c, header.request_id, 0, FCGI_UNKNOWN_ROLE);
        if (!keep)
            end_serving(c);
        return;
    }
    if (c->life != Life::serving || add_request(t, c, header.request_id, keep) == nullptr) {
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
        close_now(c);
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
        if (request_wait(r) != RequestWait::params)
            break;
        if (header.content_length > 0)
            c->current = r->index;
        else if (params_complete(r->params))
            took_step(t, c, r, start_request(&t->context, r));
        else
            close_now(c);
        break;
    case FCGI_STDIN:
        if (request_wait(r) == RequestWait::params)
            close_now(c);
        else if (header.content_length == 0)
            took_step(t, c, r, end_stdin(&t->context, r));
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
            close_now(c);
        return length;
    }
    std::size_t taken = 0;
    took_step(t, c, r, take_stdin(&t->context, r, data, length, &taken));
    // The body would wait for room with the connection's input held: a request of the same
    // connection that needs input behind the held point could then never get it, and if it
    // holds room, the wait would never end.
    if (taken < length && c->needing_input > 0) {
        refuse_room(t, c, r);
        took_step(t, c, r, take_stdin(&t->context, r, data, length, &taken));
    }
    if (taken < length && c->input == Input::records)
        c->input = Input::room;
    return taken;
}

// The reader is past a record's content: its padding, if any, is next.
static void begin_padding(Connection *c)
{
    c->left = c->record.padding_length;
    c->reader = c->left > 0 ? Reader::padding : Reader::header;
}

// Dispatches what in[0, length) holds, record by record, until it runs out, the connection
// closes or its input is held; returns the bytes handled.
static std::size_t dispatch(Tables *t, Connection *c, const unsigned char *in, std::size_t length)
{
    std::size_t at = 0;
    while (at < length && c->input == Input::records && c->life != Life::closing) {
        const std::size_t piece = c->left < length - at ? c->left : length - at;
        if (c->reader == Reader::content) {
            const std::size_t taken = take_content(t, c, in + at, piece);
            at += taken;
            c->left -= taken;
            if (c->left == 0)
                begin_padding(c);
            continue;
        }
        if (c->reader == Reader::padding) {
            at += piece;
            c->left -= piece;
            if (c->left == 0)
                c->reader = Reader::header;
            continue;
        }
        // An ending connection with nothing in hand takes no further record.
        if (c->life == Life::ending && c->requests == 0)
            break;
        // Each record may bring one answer: there must be room for it first.
        if (queue_room(c) < ANSWER_CAPACITY) {
            c->input = Input::output;
            break;
        }
        RecordHeader header{};
        const Scan scan = scan_record(in + at, length - at, &header);
        if (scan == Scan::bad) {
            close_now(c);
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
        c->left = header.content_length;
        c->reader = Reader::content;
        if (c->left == 0)
            begin_padding(c);
        begin_streamed(t, c, header);
    }
    return at;
}

// An FCGI_ABORT_REQUEST seen past the held point: a request that waits for room is given up at
// once, though the records before the abort stay unread. The record itself is met again when
// the input goes on, for an id no longer in hand.
static void abort_waiting(Tables *t, Connection *c, std::uint16_t id)
{
    Request *r = find_request(t, c, id);
    if (r != nullptr && request_wait(r) == RequestWait::room &&
        queue_room(c) >= FCGI_END_RECORD_LENGTH) {
        remove_request(t, c, r);
        send_end(t, c, id, 1, FCGI_REQUEST_COMPLETE);
    }
}

// Passes bytes past the held point through the abort scan's reader: headers are read, contents
// and paddings passed over, and each abort acted on.
static void scan_for_aborts(Tables *t, Connection *c, const unsigned char *bytes,
                            std::size_t length)
{
    AbortScan &s = c->scan;
    std::size_t at = 0;
    while (at < length && !s.blind) {
        if (s.left > 0) {
            const std::size_t skip = s.left < length - at ? s.left : length - at;
            at += skip;
            s.left -= skip;
            continue;
        }
        const std::size_t want = FCGI_HEADER_LENGTH - s.have;
        const std::size_t take = want < length - at ? want : length - at;
        std::memcpy(s.header + s.have, bytes + at, take);
        s.have += take;
        at += take;
        if (s.have < FCGI_HEADER_LENGTH)
            break;
        s.have = 0;
        const RecordHeader header = decode_header(s.header);
        if (header.version != FCGI_VERSION_1) {
            s.blind = true;
            break;
        }
        s.left = std::size_t{header.content_length} + header.padding_length;
        if (header.type == FCGI_ABORT_REQUEST)
            abort_waiting(t, c, header.request_id);
    }
}

// What reached the socket since the last look goes through the abort scan. With peek offsets
// each byte is peeked once, however far behind the held point; without them (TCP before Linux
// 6.9) every peek starts at the held point again, so only the first INPUT_CAPACITY bytes past
// it are ever seen, and only those not looked at before are scanned.
static void peek_arrivals(Tables *t, Connection *c)
{
    AbortScan &s = c->scan;
    while (c->current != NO_REQUEST && c->life != Life::closing) {
        const ssize_t r = recv(c->fd, t->input, INPUT_CAPACITY, MSG_PEEK);
        if (r <= 0)
            return;
        const auto length = static_cast<std::size_t>(r);
        if (!s.peek_offsets) {
            if (length > s.peeked)
                scan_for_aborts(t, c, t->input + s.peeked, length - s.peeked);
            s.peeked = length;
            return;
        }
        scan_for_aborts(t, c, t->input, length);
        if (length < INPUT_CAPACITY)
            return;
    }
}

// The input is now held for a request's room: the scan starts at the held point, passes over
// the rest of the record in hand, reads the carry and then the socket's unread input, which it
// peeks from its start.
static void start_abort_scan(Tables *t, Connection *c)
{
    c->scan = AbortScan{};
    c->scan.left = c->left + (c->reader == Reader::content ? c->record.padding_length : 0);
    scan_for_aborts(t, c, carry_of(t, c), c->carried);
    const int from_start = 0;
    c->scan.peek_offsets =
        setsockopt(c->fd, SOL_SOCKET, SO_PEEK_OFF, &from_start, sizeof from_start) == 0;
    peek_arrivals(t, c);
}

// Dispatches in[0, length) and keeps what is left in the carry; once the input is held for a
// request's room, what comes after the held point is looked at for aborts.
static void handle(Tables *t, Connection *c, const unsigned char *in, std::size_t length)
{
    const std::size_t used = dispatch(t, c, in, length);
    c->carried = length - used;
    if (c->carried > 0) {
        std::memcpy(carry_of(t, c), in + used, c->carried);
        c->pages_used = true;
    }
    if (c->input == Input::room)
        start_abort_scan(t, c);
}

// The server has shut down its sending side: no new request can come, and every request in hand
// is answered. A record cut by the end is dropped; its request, and any whose STDIN had not ended,
// gets its input's end; a request still without its parameters can never start and is dropped.
static void end_input(Tables *t, Connection *c)
{
    c->input = Input::ended;
    end_serving(c);
    c->carried = 0;
    c->reader = Reader::header;
    c->left = 0;
    c->current = NO_REQUEST;
    std::uint32_t i = c->first;
    while (i != NO_REQUEST && c->life != Life::closing) {
        Request *r = &t->requests[i];
        i = r->next;
        if (request_wait(r) == RequestWait::params)
            remove_request(t, c, r);
        else
            took_step(t, c, r, end_stdin(&t->context, r));
    }
}

// Reads what the server sent after what was kept; its end ends the input, unless the server
// has hung up (closed, not half-closed), which closes the connection as an error does.
static void read_input(Tables *t, Connection *c, bool hung_up)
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
    else if (r == 0 && !hung_up)
        end_input(t, c);
    else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        close_now(c);
}

// Sends the answers that are ready, in the order they became so, as the queue has room; each
// request answered is over.
static void send_answers(Tables *t, Connection *c)
{
    while (c->ready_first != NO_REQUEST && c->life != Life::closing &&
           queue_room(c) >= ANSWER_CAPACITY) {
        Request *r = &t->requests[c->ready_first];
        leave_ready(t, c, r->index);
        const std::size_t length = frame_answer(&t->context, r, t->page, t->output);
        // Nothing framed: the request waits for its backend again.
        if (length == 0)
            continue;
        remove_request(t, c, r);
        send_out(t, c, t->output, length);
        if (c->out_end > c->out_start)
            c->answers_end = c->out_end;
    }
}

// Whether the connection reads its server's input: not while it is held, nor once it has ended
// or can take nothing more (ending with no request in hand, at a record's boundary).
static bool wants_input(const Connection *c)
{
    return c->input == Input::records &&
           !(c->life == Life::ending && c->requests == 0 && c->reader == Reader::header);
}

// What epoll watches of the connection: its input and half-close while it reads, each arrival
// once while its input is held for room (to look for an abort), and its output while some
// waits; a hang-up is reported whatever is asked.
static void update_interest(Tables *t, Connection *c)
{
    std::uint32_t events = 0;
    if (wants_input(c))
        events |= EPOLLIN | EPOLLRDHUP;
    if (c->input == Input::room)
        events |= EPOLLIN | EPOLLET;
    if (c->out_start < c->out_end)
        events |= EPOLLOUT;
    if (events == c->watching)
        return;
    epoll_event watch{};
    watch.events = events;
    watch.data.u64 = connection_tag(t, c);
    if (epoll_ctl(t->context.epoll, EPOLL_CTL_MOD, c->fd, &watch) != 0)
        close_now(c);
    c->watching = events;
}

// Releases the connection's requests and everything it holds, closes it and frees its slot.
static void close_connection(Tables *t, Connection *c)
{
    while (c->first != NO_REQUEST)
        remove_request(t, c, &t->requests[c->first]);
    close(c->fd);
    c->fd = -1;
    c->life = Life::unused;
    // What a connection's carry and queue held goes back to the system, so that resident
    // memory follows the connections open now, not the most there ever were.
    if (c->pages_used) {
        (void)madvise(carry_of(t, c), INPUT_CAPACITY, MADV_DONTNEED);
        (void)madvise(queue_of(t, c), QUEUE_CAPACITY, MADV_DONTNEED);
    }
    t->free_connections[t->free_connection_count++] = index_of(t, c);
    t->open_connections--;
}

// Where the connection's life goes from here. While the process stops, a connection takes the
// requests of the read that brought them and no more: it closes right after their answers,
// before its server can send another, and answers to management records nobody reads are not
// waited for, nor the rest of a record in hand. Otherwise an ending connection closes once its
// requests are answered, their answers sent and the record in hand read to its end.
static Life next_life(const Tables *t, const Connection *c)
{
    if (c->life == Life::serving)
        return t->stopping && c->requests > 0 ? Life::ending : Life::serving;
    if (c->life != Life::ending || c->requests > 0)
        return c->life;
    const bool record_taken =
        c->input == Input::ended || t->stopping || c->reader == Reader::header;
    const bool answers_sent =
        c->out_start == c->out_end || (t->stopping && c->answers_end <= c->out_start);
    return record_taken && answers_sent ? Life::closing : Life::ending;
}

// After anything happened on a connection or its requests: ready answers go, a hold that is
// over lets the kept input go on, the life moves on, a connection that is done closes, and
// epoll watches what is left to wait for.
static void progress(Tables *t, Connection *c)
{
    c->life = next_life(t, c);
    for (;;) {
        send_answers(t, c);
        const bool held = c->input == Input::room || c->input == Input::output;
        if (c->input == Input::output && queue_room(c) >= ANSWER_CAPACITY)
            c->input = Input::records;
        if (c->input == Input::room &&
            (c->current == NO_REQUEST ||
             request_wait(&t->requests[c->current]) != RequestWait::room))
            c->input = Input::records;
        // Input a hold stopped waits in the carry: it goes on once the hold is over.
        if (!held || c->input != Input::records || c->carried == 0 || c->life == Life::closing)
            break;
        std::memcpy(t->input, carry_of(t, c), c->carried);
        handle(t, c, t->input, c->carried);
    }
    c->life = next_life(t, c);
    if (c->life == Life::closing)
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
    c->ready_first = NO_REQUEST;
    c->ready_last = NO_REQUEST;
    c->watching = EPOLLIN | EPOLLRDHUP;
    c->input = Input::records;
    c->life = Life::serving;
    c->reader = Reader::header;
    t->open_connections++;
    read_input(t, c, false);
    progress(t, c);
}

void on_connection_event(Tables *t, Connection *c, std::uint32_t events)
{
    if ((events & EPOLLOUT) != 0)
        flush_queue(t, c);
    // A hang-up is a close (or a reset) of the server's side: nobody reads the answers any more.
    // While the input is read it is acted on once the input is read to its end.
    const bool hung_up = (events & (EPOLLHUP | EPOLLERR)) != 0;
    if (wants_input(c) && (hung_up || (events & (EPOLLIN | EPOLLRDHUP)) != 0))
        read_input(t, c, hung_up);
    else if (hung_up)
        close_now(c);
    else if (c->input == Input::room && (events & EPOLLIN) != 0)
        peek_arrivals(t, c);
    progress(t, c);
}

void on_backend_event(Tables *t, Request *r)
{
    // An event of a batch may be for a request that is over since, its slot free or taken anew.
    const RequestWait wait = request_wait(r);
    if (wait != RequestWait::backend_writable && wait != RequestWait::backend_readable)
        return;
    Connection *c = &t->connections[r->connection];
    took_step(t, c, r, run_request(&t->context, r));
    progress(t, c);
}

void admit_waiting(Tables *t)
{
    for (std::uint32_t i = admit_next(&t->budget); i != NO_TICKET; i = admit_next(&t->budget)) {
        Request *r = &t->requests[i];
        Connection *c = &t->connections[r->connection];
        took_step(t, c, r, run_request(&t->context, r));
        // Granted room, it needs input that another request's wait for room holds: that wait
        // could last for ever, so it ends in the refusal.
        if (c->input == Input::room && c->current != r->index &&
            request_wait(r) == RequestWait::input)
            refuse_room(t, c, &t->requests[c->current]);
        progress(t, c);
    }
}

void stop_connection(Tables *t, Connection *c)
{
    // A server that keeps its connections may have sent a request on this one already: what
    // has reached the socket is read, and a request begun there is answered.
    if (wants_input(c))
        read_input(t, c, false);
    end_serving(c);
    progress(t, c);
}
