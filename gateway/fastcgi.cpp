// The responder's loop: connections, their records, and the request flow of CGI mode on them.
#include "fastcgi.h"

#include "backend_connector.h"
#include "build_config.h"
#include "fastcgi_codec.h"
#include "request.h"
#include "response_writer.h"
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
              FCGI_UNKNOWN_TYPE_LENGTH <= FCGI_VALUES_RESULT_CAPACITY);

// The flow's result when the server gave the request up: nothing is answered.
constexpr int ABANDONED = -1;

// Where a connection's request stands.
enum class Phase : std::uint8_t {
    idle,      // no request
    params,    // begun, its parameters coming
    ready,     // parameters whole: the flow runs and STDIN records wait until it reads them
    body,      // STDIN content goes to the sink
    past_body, // STDIN content is dropped; only its end is noted
};

struct Connection {
    int fd;            // -1: a free slot
    unsigned char *in; // FCGI_MAX_RECORD bytes: room for any one record
    // Its own, as another connection's parameters may come between two of its PARAMS records.
    ParamReader *params;
    std::size_t start; // the unhandled bytes are in[start, end)
    std::size_t end;
    std::uint16_t id;
    bool keep;
    Phase phase;
    bool stdin_ended;
    bool aborted; // FCGI_ABORT_REQUEST for the request in hand
    bool broken;  // closed by the server, malformed, or finished without FCGI_KEEP_CONN
    // Finished without FCGI_KEEP_CONN while the server still sends its STDIN stream: closed
    // at that stream's end, since a server whose last STDIN record meets a closed socket
    // fails the request it has already been answered (Apache answers 503).
    bool closing;
    // The body's destination while in Phase::body: up to want bytes, into sink unless null.
    char *sink;
    std::size_t want;
    std::size_t got;
};

// Everything the process holds, allocated once at start.
struct Responder {
    Connection connections[FCGI_CONNECTION_LIMIT]; // a free slot has fd -1
    std::size_t count;
    int epoll; // the listening socket (while there is room) and every connection
    bool listening;
    ParamReader *readers;
    unsigned char *output;
    unsigned char *buffers;
};
Responder state;

volatile std::sig_atomic_t terminated = 0;

void on_sigterm(int)
{
    terminated = 1;
}

// Sends all of data on the server's connection; a failure breaks the connection.
void send_records(Connection *c, const unsigned char *data, std::size_t length)
{
    if (!c->broken && !send_all(c->fd, reinterpret_cast<const char *>(data), length))
        c->broken = true;
}

void send_end(Connection *c, std::uint16_t id, std::uint32_t app_status, std::uint8_t protocol)
{
    unsigned char record[FCGI_END_RECORD_LENGTH];
    encode_end_request(record, id, app_status, protocol);
    send_records(c, record, sizeof record);
}

// STDIN content of the request in hand; an empty record is the end of the body.
void take_stdin(Connection *c, const unsigned char *content, std::size_t length)
{
    if (length == 0) {
        c->stdin_ended = true;
        return;
    }
    if (c->phase != Phase::body || c->stdin_ended)
        return;
    const std::size_t left = c->want - c->got;
    const std::size_t take = length < left ? length : left;
    if (c->sink != nullptr)
        std::memcpy(c->sink + c->got, content, take);
    c->got += take;
}

// Management records: FCGI_GET_VALUES is answered, every other type is unknown.
void handle_management(Connection *c, const RecordHeader &header, const unsigned char *content)
{
    unsigned char answer[FCGI_VALUES_RESULT_CAPACITY];
    std::size_t length = FCGI_UNKNOWN_TYPE_LENGTH;
    if (header.type == FCGI_GET_VALUES) {
        length = answer_get_values(content, header.content_length, FCGI_CONNECTION_LIMIT, answer);
        if (length == 0) {
            c->broken = true;
            return;
        }
    } else {
        encode_unknown_type(answer, header.type);
    }
    send_records(c, answer, length);
}

// A new request, or the refusal of one the connection cannot take now.
void begin_request(Connection *c, const RecordHeader &header, const unsigned char *content)
{
    BeginRequest begin{};
    if (!decode_begin_request(content, header.content_length, &begin)) {
        c->broken = true;
        return;
    }
    if (c->phase != Phase::idle) {
        // The same id again cannot be told from the request in hand.
        if (header.request_id == c->id)
            c->broken = true;
        else
            send_end(c, header.request_id, 0, FCGI_CANT_MPX_CONN);
        return;
    }
    if (begin.role != FCGI_RESPONDER) {
        send_end(c, header.request_id, 0, FCGI_UNKNOWN_ROLE);
        if ((begin.flags & FCGI_KEEP_CONN) == 0)
            c->broken = true;
        return;
    }
    c->id = header.request_id;
    c->keep = (begin.flags & FCGI_KEEP_CONN) != 0;
    c->phase = Phase::params;
    c->stdin_ended = false;
    c->aborted = false;
    reset_params(c->params);
}

// One whole record; false when it must stay in the buffer until the flow reads the body.
bool handle_record(Connection *c, const RecordHeader &header, const unsigned char *content)
{
    if (c->closing) {
        c->broken =
            header.type == FCGI_STDIN && header.request_id == c->id && header.content_length == 0;
        return true;
    }
    if (header.request_id == 0) {
        handle_management(c, header, content);
        return true;
    }
    if (header.type == FCGI_BEGIN_REQUEST) {
        begin_request(c, header, content);
        return true;
    }
    // Records of any other request are left unanswered.
    if (c->phase == Phase::idle || header.request_id != c->id)
        return true;
    switch (header.type) {
    case FCGI_ABORT_REQUEST:
        c->aborted = true;
        break;
    case FCGI_PARAMS:
        if (c->phase != Phase::params)
            break;
        if (header.content_length == 0) {
            if (params_complete(*c->params))
                c->phase = Phase::ready;
            else
                c->broken = true;
        } else if (!feed_params(c->params, content, header.content_length)) {
            c->broken = true;
        }
        break;
    case FCGI_STDIN:
        if (c->phase == Phase::params)
            c->broken = true;
        else if (c->phase == Phase::ready)
            return false;
        else
            take_stdin(c, content, header.content_length);
        break;
    default:
        break;
    }
    return true;
}

// Handles the whole records in the buffer, until the connection breaks or an STDIN record has
// to wait for the flow.
void handle_records(Connection *c)
{
    RecordHeader header{};
    while (!c->broken) {
        const Scan scan = scan_record(c->in + c->start, c->end - c->start, &header);
        if (scan == Scan::bad)
            c->broken = true;
        if (scan != Scan::whole || !handle_record(c, header, c->in + c->start + FCGI_HEADER_LENGTH))
            return;
        c->start += record_length(header);
    }
}

// True when a whole record waits in the buffer for the flow to take the body.
bool record_waits(const Connection &c)
{
    RecordHeader header{};
    return scan_record(c.in + c.start, c.end - c.start, &header) == Scan::whole;
}

// Reads what the server sent into the buffer; its end or an error breaks the connection.
// True when bytes arrived.
bool fill(Connection *c)
{
    if (c->start > 0) {
        std::memmove(c->in, c->in + c->start, c->end - c->start);
        c->end -= c->start;
        c->start = 0;
    }
    const ssize_t r = read(c->fd, c->in + c->end, FCGI_MAX_RECORD - c->end);
    if (r > 0) {
        c->end += static_cast<std::size_t>(r);
        return true;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        c->broken = true;
    return false;
}

// One wait of the flow: for events on fd (unless it is -1) and for the server's connection,
// whose records are handled as they come. False when the server gave the request up; else
// *revents holds what fd reported (0 when only the server's input was handled).
bool wait_once(Connection *c, int fd, short events, short *revents)
{
    // A record that waits for the flow cannot be read past: then only a hang-up is watched.
    const bool waits = record_waits(*c);
    pollfd fds[2] = {{c->fd, static_cast<short>(waits ? POLLRDHUP : POLLIN), 0}, {fd, events, 0}};
    *revents = 0;
    if (poll(fds, fd == -1 ? 1 : 2, -1) < 0) {
        // Only a signal may interrupt the wait; any other failure would repeat forever.
        if (errno == EINTR)
            return true;
        c->broken = true;
        return false;
    }
    if (fds[0].revents != 0) {
        if (waits) {
            c->broken = true;
        } else {
            fill(c);
            handle_records(c);
        }
    }
    if (c->broken || c->aborted)
        return false;
    if (fd != -1)
        *revents = fds[1].revents;
    return true;
}

// Waits until fd reports one of events (or an error); false when the request was given up.
bool wait_for(Connection *c, int fd, short events)
{
    short revents = 0;
    while ((revents & (events | POLLERR | POLLHUP | POLLNVAL)) == 0) {
        if (!wait_once(c, fd, events, &revents))
            return false;
    }
    return true;
}

// Takes up to n bytes of the body into sink (or drops them when sink is null), stopping at the
// body's end; false when the request was given up.
bool read_stdin(Connection *c, char *sink, std::size_t n)
{
    c->phase = Phase::body;
    c->sink = sink;
    c->want = n;
    c->got = 0;
    handle_records(c);
    short revents = 0;
    // A body that is still streaming in is read before it is waited for.
    while (c->got < c->want && !c->stdin_ended && !c->broken && !c->aborted) {
        if (fill(c))
            handle_records(c);
        else if (!c->broken && !wait_once(c, -1, 0, &revents))
            return false;
    }
    c->phase = Phase::past_body;
    return !c->broken && !c->aborted;
}

// The request's resources, released on every way out of the flow.
struct Exchange {
    int backend = -1;
    char *body = nullptr;
    char *reply = nullptr;
};

int release(Exchange *x, int status)
{
    if (x->backend != -1)
        close(x->backend);
    std::free(x->reply);
    std::free(x->body);
    return status;
}

// A failure once the length is known: as in CGI mode the body is consumed first.
int fail_after_length(Connection *c, Exchange *x, std::size_t n, const char *status)
{
    if (x->backend != -1) {
        close(x->backend);
        x->backend = -1;
    }
    if (!read_stdin(c, nullptr, n))
        return release(x, ABANDONED);
    write_status(status);
    return release(x, 1);
}

// Opens the backend connection while watching the server: x->backend is -1 when the connect
// failed. False when the server gave up first.
bool connect_watched(Connection *c, Exchange *x)
{
    x->backend = start_backend_connect(BACKEND_ADDRESS, BACKEND_PORT);
    if (x->backend == -1)
        return true;
    short revents = 0;
    while ((revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
        if (!wait_once(c, x->backend, POLLOUT, &revents))
            return false;
    }
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) == 0)
        return true;
    // A reset that came once the connection stood is no failed connect: CGI mode's blocking
    // connect has returned by then, and its send and receive meet the reset instead.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(x->backend, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        (error != 0 && error != ECONNRESET && error != EPIPE)) {
        close(x->backend);
        x->backend = -1;
    }
    return true;
}

// Sends all of data to the backend, waiting while its buffer is full; an error ends the
// sending quietly, as in CGI mode. False when the server gave the request up.
bool send_watched(Connection *c, int backend, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t r = send(backend, data, length, MSG_NOSIGNAL);
        if (r >= 0) {
            data += r;
            length -= static_cast<std::size_t>(r);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(c, backend, POLLOUT))
                return false;
        } else if (errno != EINTR) {
            break;
        }
    }
    return true;
}

// The request flow of CGI mode on the parameters and body of c, with the same steps and
// pages; returns the exit status CGI mode would end with, or ABANDONED.
int run_request(Connection *c)
{
    Exchange x;
    const ParamReader &params = *c->params;

    // 1. The Content-Type line comes first on every path.
    write_content_type();

    // 2. Only an exact "POST" is served; the body of another method is consumed when its
    // length is valid.
    std::int64_t declared = 0;
    const bool has_length =
        params.content_length.set && parse_declared_length(params.content_length.text, &declared);
    const auto n = static_cast<std::size_t>(declared);
    // The whole value counts: a zero byte inside it, which no environment can hold, is no POST.
    if (!params.request_method.set || params.request_method.length != 4 ||
        std::strcmp(params.request_method.text, "POST") != 0)
        return fail_after_length(c, &x, n, STATUS_METHOD_NOT_ALLOWED);

    // 3. Without a valid length the body is read to its end before the 400 page.
    if (!has_length)
        return fail_after_length(c, &x, SIZE_MAX, STATUS_BAD_REQUEST);

    // 4. The connection is opened before any byte of the body is read.
    if (!connect_watched(c, &x))
        return release(&x, ABANDONED);
    if (x.backend == -1)
        return fail_after_length(c, &x, n, STATUS_INTERNAL_ERROR);

    // 5. A zero-filled buffer of N + 1 bytes; whatever does not arrive stays zero.
    x.body = static_cast<char *>(std::calloc(n + 1, 1));
    if (x.body == nullptr)
        return fail_after_length(c, &x, n, STATUS_INTERNAL_ERROR);
    if (!read_stdin(c, x.body, n))
        return release(&x, ABANDONED);

    // 6. The payload and the zero byte at position N, then the end of the request.
    const std::size_t start = payload_offset(x.body);
    if (!send_watched(c, x.backend, x.body + start, n - start + 1))
        return release(&x, ABANDONED);
    shutdown(x.backend, SHUT_WR);

    // 7. One receive of at most REPLY_CAPACITY bytes into a zero-filled buffer.
    x.reply = static_cast<char *>(std::calloc(REPLY_CAPACITY + 1, 1));
    if (x.reply == nullptr) {
        write_status(STATUS_INTERNAL_ERROR);
        return release(&x, 1);
    }
    ssize_t received = -1;
    do {
        if (!wait_for(c, x.backend, POLLIN))
            return release(&x, ABANDONED);
        received = recv(x.backend, x.reply, REPLY_CAPACITY, MSG_DONTWAIT);
    } while (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));

    // 8. Nothing received is a 500 that still ends normally; "http" means redirect.
    if (received <= 0)
        write_status(STATUS_INTERNAL_ERROR);
    else if (std::strstr(x.reply, "http") != nullptr)
        write_redirect(x.reply);
    else
        write_ok(x.reply);
    return release(&x, 0);
}

// Sends what the flow wrote as one STDOUT record, the end of the stream, and the end record
// with CGI mode's exit status.
void answer(Connection *c, int status)
{
    // The page is what stdout holds from the start of its buffer; it is then dropped, so that
    // nothing is ever written to descriptor 1, not even at exit.
    const std::size_t length = __fpending(stdout);
    __fpurge(stdout);
    unsigned char *out = state.output;
    encode_header(out, FCGI_STDOUT, c->id, static_cast<std::uint16_t>(length));
    std::size_t at = FCGI_HEADER_LENGTH + length;
    encode_header(out + at, FCGI_STDOUT, c->id, 0);
    at += FCGI_HEADER_LENGTH;
    encode_end_request(out + at, c->id, static_cast<std::uint32_t>(status), FCGI_REQUEST_COMPLETE);
    send_records(c, out, at + FCGI_END_RECORD_LENGTH);
}

// Serves the requests of the connection whose parameters are whole, one after another; a
// request whose parameters are still coming waits without holding up other connections, as
// each connection has its own reader. A finished request without FCGI_KEEP_CONN ends the
// connection.
void serve_requests(Connection *c)
{
    while (!c->broken && c->phase != Phase::idle && (c->phase != Phase::params || c->aborted)) {
        int status = ABANDONED;
        if (!c->aborted)
            status = run_request(c);
        // The answer waits for the end of FCGI_STDIN, whatever the flow took of it: a server
        // still writing the body when the connection closes fails and drops the page.
        if (status != ABANDONED && !c->stdin_ended && !read_stdin(c, nullptr, SIZE_MAX))
            status = ABANDONED;
        if (status != ABANDONED)
            answer(c, status);
        else
            __fpurge(stdout);
        if (status == ABANDONED && c->aborted && !c->broken)
            send_end(c, c->id, 1, FCGI_REQUEST_COMPLETE);
        c->phase = Phase::idle;
        if (!c->keep && c->stdin_ended)
            c->broken = true;
        c->closing = !c->keep && !c->stdin_ended;
        handle_records(c);
    }
}

// Takes one waiting connection from the listening socket, if another process has not, into a
// free slot, and serves its first request, which is usually there already.
void accept_connection()
{
    Connection *c = state.connections;
    while (c->fd != -1)
        ++c;
    const int fd = accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1)
        return;
    unsigned char *in = c->in;
    ParamReader *params = c->params;
    *c = Connection{};
    c->fd = fd;
    c->in = in;
    c->params = params;
    state.count++;
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.ptr = c;
    if (epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &watch) != 0) {
        c->broken = true;
        return;
    }
    fill(c);
    handle_records(c);
    serve_requests(c);
}

// Closes the broken connections (which also takes them out of the epoll set) and frees their
// slots.
void close_broken()
{
    for (Connection &c : state.connections) {
        if (c.fd != -1 && c.broken) {
            close(c.fd);
            c.fd = -1;
            state.count--;
        }
    }
}

// Watches the listening socket while there is a free slot. EPOLLEXCLUSIVE wakes one of the
// processes that wait on the socket for a new connection, not all of them.
void watch_listener()
{
    const bool room = state.count < FCGI_CONNECTION_LIMIT;
    if (room == state.listening)
        return;
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLEXCLUSIVE;
    watch.data.ptr = nullptr;
    if (epoll_ctl(state.epoll, room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, STDIN_FILENO, &watch) == 0)
        state.listening = room;
}

// Start-up: signals, the page stream, the buffers and a non-blocking listening socket.
bool prepare(sigset_t *idle_mask)
{
    // SIGTERM is held back except while the loop waits, so a request in hand always finishes
    // and the wait cannot miss it; no SA_RESTART, so the wait wakes.
    struct sigaction term {
    };
    term.sa_handler = on_sigterm;
    sigemptyset(&term.sa_mask);
    if (sigaction(SIGTERM, &term, nullptr) != 0 || signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return false;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &blocked, idle_mask) != 0)
        return false;
    sigdelset(idle_mask, SIGTERM);

    // Pages of a reader's kept values are only touched as values arrive.
    state.readers =
        static_cast<ParamReader *>(std::calloc(FCGI_CONNECTION_LIMIT, sizeof(ParamReader)));
    state.output = static_cast<unsigned char *>(std::calloc(OUTPUT_CAPACITY, 1));
    state.buffers =
        static_cast<unsigned char *>(std::calloc(FCGI_CONNECTION_LIMIT, FCGI_MAX_RECORD));
    if (state.readers == nullptr || state.output == nullptr || state.buffers == nullptr)
        return false;
    for (std::size_t i = 0; i < FCGI_CONNECTION_LIMIT; ++i) {
        state.connections[i].fd = -1;
        state.connections[i].in = state.buffers + i * FCGI_MAX_RECORD;
        state.connections[i].params = state.readers + i;
    }
    state.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (state.epoll == -1)
        return false;

    // The writer's pages stay in stdout's buffer, which is the output buffer just past the
    // STDOUT record's header: larger than any page, it is never flushed to descriptor 1.
    if (setvbuf(stdout, reinterpret_cast<char *>(state.output + FCGI_HEADER_LENGTH), _IOFBF,
                PAGE_CAPACITY) != 0)
        return false;

    // Several processes may wait on the one socket: those that lose the race must not block.
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return flags != -1 && fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

int serve_fastcgi()
{
    sigset_t idle_mask;
    if (!prepare(&idle_mask))
        return 1;
    confine_responder(BACKEND_PORT);

    epoll_event events[1 + FCGI_CONNECTION_LIMIT];
    while (terminated == 0) {
        watch_listener();
        const int ready =
            epoll_pwait(state.epoll, events, 1 + FCGI_CONNECTION_LIMIT, -1, &idle_mask);
        bool incoming = false;
        for (int i = 0; i < ready; ++i) {
            auto *c = static_cast<Connection *>(events[i].data.ptr);
            if (c == nullptr) {
                incoming = true;
                continue;
            }
            fill(c);
            handle_records(c);
            serve_requests(c);
        }
        close_broken();
        if (incoming)
            accept_connection();
        close_broken();
    }
    return 0;
}
