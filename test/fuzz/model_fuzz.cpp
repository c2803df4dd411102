// libFuzzer harness with a model: the input is a program that opens requests on three
// multiplexed connections, sends their bodies in interleaved STDIN records (many of them near
// the body budget, which this harness's build sets to 1 MiB), aborts some, and has a backend of
// the harness's own answer each request with a page, a redirect, a silent close, or late. The
// responder's own loop runs between the steps. Every request must get exactly one END_REQUEST,
// with the page bytes, application status and protocol status the model gives it, and nothing
// may stall: once every body is sent and every late reply let go, the loop must answer them all.
#include "build_config.h"
#include "fastcgi.h"
#include "fastcgi_client.h"
#include "fuzz_network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

namespace fcgi = gwtest::fcgi;

constexpr int CONNECTIONS = 3;
// Fewer than the responder's table holds, so that no request is refused as overloaded.
constexpr std::size_t MOST_REQUESTS = 12;
constexpr std::size_t TABLE = 16;
// The bodies one input may send in all, so that an input stays quick.
constexpr std::size_t MOST_BODY_BYTES = 6 * BODY_MEMORY_CAP;
// Turns of the loop in a row in which nothing moves before the harness calls it a stall: after
// the first few each waits up to 10 ms, so about three seconds, which leaves room for a
// responder that ends a wait by a deadline of its own.
constexpr int STALL_TURNS = 300;
constexpr char CONTENT_TYPE[] = "Content-Type: text/plain\r\n";

enum class Kind : std::uint8_t { post, get, head, no_length, bad_length };
enum class Answer : std::uint8_t { page, redirect, silent, late };

// One request of the program: what it is, what was sent of it and what came back.
struct Model {
    int connection;
    std::uint16_t id;
    Kind kind;
    Answer answer;
    std::size_t declared; // CONTENT_LENGTH, where there is one
    std::size_t body;     // the body bytes the program sends in all, at most `declared`
    std::size_t sent;     // of those, queued so far
    bool closed;          // its STDIN ended, or it was aborted: nothing more is sent for it
    bool aborted;
    std::string out;
    bool out_ended;
    bool ended;
    std::uint32_t app_status;
    std::uint8_t protocol_status;
};

// The harness's end of one connection: what waits to go, and what came back not yet parsed.
struct Client {
    int fd = -1;
    std::string pending;
    std::size_t pending_at = 0;
    std::string back;
    std::vector<int> by_id; // a request id's model, or -1
};

// A backend connection: what its request has shown so far.
struct Backend {
    int fd;
    std::size_t length;
    unsigned sum;
    std::string head; // the first bytes, up to the first zero byte or 8
    bool zero_seen;
    bool held; // its request is over and its reply waits for the program to let it go
};

struct World {
    int listener = -1;
    Client clients[CONNECTIONS];
    std::vector<Backend> backends;
    std::vector<Model> requests;
    std::size_t body_bytes = 0;
};

World &world()
{
    static World w;
    return w;
}

// The input, a byte at a time; zeros once it is used up.
struct Program {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at;
    std::uint8_t next()
    {
        return at < size ? data[at++] : 0;
    }
};

// Byte k of request `number`'s body: "v=", a tag "T" and three digits, then letters.
char body_byte(std::size_t number, std::size_t k)
{
    static const char tag_digits[] = "0123456789";
    switch (k) {
    case 0:
        return 'v';
    case 1:
        return '=';
    case 2:
        return 'T';
    case 3:
        return tag_digits[number / 100 % 10];
    case 4:
        return tag_digits[number / 10 % 10];
    case 5:
        return tag_digits[number % 10];
    default:
        return static_cast<char>('a' + (k * 7 + number) % 26);
    }
}

// What the backend replies to a request it has read: its length, first bytes and sum.
std::string reply_text(bool redirect, std::size_t length, const std::string &head, unsigned sum)
{
    char text[96];
    std::snprintf(text, sizeof text, redirect ? "see http://r/%s/%zu/%04x" : "got %s %zu %04x",
                  head.c_str(), length, sum & 0xffffU);
    return text;
}

// The request's number from the tag its payload starts with, or -1.
int tagged(const std::string &head)
{
    if (head.size() < 4 || head[0] != 'T')
        return -1;
    int number = 0;
    for (int i = 1; i < 4; ++i) {
        if (head[static_cast<std::size_t>(i)] < '0' || head[static_cast<std::size_t>(i)] > '9')
            return -1;
        number = number * 10 + (head[static_cast<std::size_t>(i)] - '0');
    }
    return number < static_cast<int>(world().requests.size()) ? number : -1;
}

std::string status_page(const char *status)
{
    return std::string(CONTENT_TYPE) + "Status: " + status + "\r\n\r\n" + status + "\n";
}

// The pages a request may end with, each with its application status.
struct Outcome {
    std::string page;
    std::uint32_t app_status;
};

// The page a relayed request makes of the backend's reply to its payload.
Outcome relayed(std::size_t number, const Model &m)
{
    // The body buffer is zero past what arrived; the payload starts after the first '=' (at 1
    // when two bytes came) and runs to the declared length, with the zero byte after it.
    const std::size_t start = m.body >= 2 ? 2 : 0;
    const std::size_t length = m.declared - start + 1;
    std::string head;
    unsigned sum = 0;
    for (std::size_t k = start; k < m.body; ++k) {
        const char c = body_byte(number, k);
        if (head.size() < 8)
            head += c;
        sum += static_cast<unsigned char>(c);
    }
    switch (m.answer) {
    case Answer::silent:
        return {status_page("500 Internal Server Error"), 0};
    case Answer::redirect:
        return {std::string(CONTENT_TYPE) + "Status: 301 Moved Permanently\r\nLocation: " +
                    reply_text(true, length, head, sum) + "\r\n\r\n",
                0};
    default:
        return {std::string(CONTENT_TYPE) + "Status: 200 OK\r\n\r\n" +
                    reply_text(false, length, head, sum),
                0};
    }
}

std::vector<Outcome> expected(std::size_t number)
{
    const World &w = world();
    const Model &m = w.requests[number];
    std::vector<Outcome> outcomes;
    switch (m.kind) {
    case Kind::get:
        outcomes.push_back({status_page("405 Method Not Allowed"), 1});
        break;
    case Kind::head:
        outcomes.push_back(
            {std::string(CONTENT_TYPE) + "Status: 405 Method Not Allowed\r\n\r\n", 1});
        break;
    case Kind::no_length:
    case Kind::bad_length:
        outcomes.push_back({status_page("400 Bad Request"), 1});
        break;
    case Kind::post:
        if (m.declared > BODY_MEMORY_CAP) {
            outcomes.push_back({status_page("500 Internal Server Error"), 1});
            break;
        }
        outcomes.push_back(relayed(number, m));
        // A body that cannot fit beside the others of the program may be refused its room.
        std::size_t others = 0;
        for (const Model &o : w.requests) {
            if (&o != &m && o.kind == Kind::post && o.declared <= BODY_MEMORY_CAP)
                others += o.declared;
        }
        if (m.declared + others > BODY_MEMORY_CAP)
            outcomes.push_back({status_page("500 Internal Server Error"), 1});
        break;
    }
    // An abort that reached the request in hand ends it with no page.
    if (m.aborted)
        outcomes.push_back({"", 1});
    return outcomes;
}

// The records that came back on a connection, checked as they come: each for a request in
// hand, of the kinds a responder sends, and nothing after a request's END_REQUEST.
void take_answers(Client *c)
{
    World &w = world();
    fcgi::Parsed parsed = fcgi::parse_records(c->back);
    c->back = parsed.rest;
    for (const fcgi::Record &record : parsed.records) {
        const int number = record.id < c->by_id.size() ? c->by_id[record.id] : -1;
        if (number < 0)
            broken("a record for a request id the connection never began");
        Model &m = w.requests[static_cast<std::size_t>(number)];
        if (m.ended)
            broken("a record after the request's END_REQUEST");
        if (record.type == fcgi::STDOUT) {
            if (m.out_ended)
                broken("STDOUT after the end of its stream");
            m.out += record.content;
            m.out_ended = record.content.empty();
        } else if (record.type == fcgi::END_REQUEST && record.content.size() == 8) {
            const auto *b = reinterpret_cast<const unsigned char *>(record.content.data());
            m.app_status = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                           (std::uint32_t{b[2]} << 8) | b[3];
            m.protocol_status = b[4];
            m.ended = true;
        } else {
            broken("a record of a kind the model never asks for");
        }
    }
}

// Sends what waits on a connection as far as the socket takes it; true when some went.
bool flush(Client *c)
{
    bool moved = false;
    while (c->pending_at < c->pending.size()) {
        const ssize_t r = send(c->fd, c->pending.data() + c->pending_at,
                               c->pending.size() - c->pending_at, MSG_NOSIGNAL);
        if (r <= 0)
            break;
        c->pending_at += static_cast<std::size_t>(r);
        moved = true;
    }
    if (c->pending_at == c->pending.size()) {
        c->pending.clear();
        c->pending_at = 0;
    }
    return moved;
}

void answer_backend(Backend *b)
{
    const int number = tagged(b->head);
    const bool redirect =
        number >= 0 &&
        world().requests[static_cast<std::size_t>(number)].answer == Answer::redirect;
    const bool silent =
        number >= 0 && world().requests[static_cast<std::size_t>(number)].answer == Answer::silent;
    if (!silent) {
        const std::string text = reply_text(redirect, b->length, b->head, b->sum);
        (void)!send(b->fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    close(b->fd);
    b->fd = -1;
}

// The backend's side: new connections taken, requests read to their end and answered, or held
// when late; true when anything moved.
bool serve_backend(bool let_go)
{
    World &w = world();
    bool moved = false;
    for (;;) {
        const int fd = accept4(w.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1)
            break;
        w.backends.push_back({fd, 0, 0, "", false, false});
        moved = true;
    }
    for (Backend &b : w.backends) {
        if (b.held) {
            if (let_go) {
                answer_backend(&b);
                moved = true;
            }
            continue;
        }
        unsigned char buffer[65536];
        ssize_t r = 0;
        while ((r = recv(b.fd, buffer, sizeof buffer, 0)) > 0) {
            moved = true;
            for (ssize_t k = 0; k < r; ++k) {
                b.zero_seen = b.zero_seen || buffer[k] == 0;
                if (!b.zero_seen && b.head.size() < 8)
                    b.head += static_cast<char>(buffer[k]);
                b.sum += buffer[k];
            }
            b.length += static_cast<std::size_t>(r);
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        moved = true;
        if (r < 0) { // the responder gave the request up
            close(b.fd);
            b.fd = -1;
            continue;
        }
        const int number = tagged(b.head);
        b.held = number >= 0 &&
                 world().requests[static_cast<std::size_t>(number)].answer == Answer::late &&
                 !let_go;
        if (!b.held)
            answer_backend(&b);
    }
    std::erase_if(w.backends, [](const Backend &b) { return b.fd == -1; });
    return moved;
}

// One turn of the responder's loop and of the harness's peers; true when anything moved.
bool turn(int timeout_ms, bool let_go)
{
    World &w = world();
    (void)run_responder(timeout_ms);
    bool moved = serve_backend(let_go);
    for (Client &c : w.clients) {
        if (c.fd == -1)
            continue;
        char buffer[65536];
        ssize_t r = 0;
        while ((r = recv(c.fd, buffer, sizeof buffer, 0)) > 0) {
            c.back.append(buffer, static_cast<std::size_t>(r));
            moved = true;
        }
        take_answers(&c);
        moved = flush(&c) || moved;
    }
    return moved;
}

// A few turns, while things move.
void settle_a_little()
{
    for (int i = 0; i < 4 && turn(0, false); ++i) {
    }
}

// The harness's end of a connection, made and handed to the responder on its first use.
Client *client(int connection)
{
    Client *c = &world().clients[connection];
    if (c->fd == -1) {
        c->fd = adopted_connection();
        c->by_id.assign(MOST_REQUESTS + 1, -1);
    }
    return c;
}

// A new request of the program: its kind, length, reply and the records that begin it.
void begin(Program *p)
{
    World &w = world();
    const std::size_t number = w.requests.size();
    Model m{};
    m.connection = p->next() % CONNECTIONS;
    Client *c = client(m.connection);
    m.id = static_cast<std::uint16_t>(
        1 + std::count_if(c->by_id.begin(), c->by_id.end(), [](int i) { return i >= 0; }));
    const std::uint8_t kind = p->next() % 8;
    m.kind = kind < 5             ? Kind::post
             : kind == 5          ? Kind::get
             : kind == 6          ? Kind::head
             : p->next() % 2 == 0 ? Kind::no_length
                                  : Kind::bad_length;
    const std::size_t a = p->next();
    const std::size_t b = p->next();
    constexpr std::size_t CAP = BODY_MEMORY_CAP;
    switch (m.kind == Kind::post ? a % 6 : 0) {
    case 0:
        m.declared = 1 + b;
        break;
    case 1:
        m.declared = CAP - b * (a + 1);
        break;
    case 2:
        m.declared = CAP / 2 + b * 64;
        break;
    case 3:
        m.declared = CAP / 3 + b;
        break;
    case 4:
        m.declared = CAP;
        break;
    default:
        m.declared = CAP + 1 + b;
        break;
    }
    if (w.body_bytes + m.declared > MOST_BODY_BYTES)
        m.declared = 1 + b;
    // Now and then the body stops short of its length; the STDIN stream's end says so.
    const std::uint8_t shortened = p->next();
    m.body = shortened % 8 == 0 ? m.declared * (shortened / 8) / 32 : m.declared;
    w.body_bytes += m.body;
    const std::uint8_t answer = p->next() % 4;
    // A reply must know its request by the tag the payload starts with.
    m.answer = m.body >= 6 ? static_cast<Answer>(answer) : Answer::page;
    fcgi::Pairs params = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                          {"SERVER_PROTOCOL", "HTTP/1.1"},
                          {"SCRIPT_NAME", "/cgi-bin/form"}};
    params.emplace_back("REQUEST_METHOD", m.kind == Kind::get    ? "GET"
                                          : m.kind == Kind::head ? "HEAD"
                                                                 : "POST");
    if (m.kind == Kind::bad_length)
        params.emplace_back("CONTENT_LENGTH", "abc");
    else if (m.kind != Kind::no_length)
        params.emplace_back("CONTENT_LENGTH", std::to_string(m.declared));
    std::string stream;
    for (const auto &[name, value] : params)
        stream += fcgi::pair(name, value);
    c->by_id[m.id] = static_cast<int>(number);
    c->pending += fcgi::begin_request(m.id, fcgi::RESPONDER, fcgi::KEEP_CONN);
    c->pending += fcgi::stream(fcgi::PARAMS, m.id, stream, 1 + p->next() % 64 * 4);
    w.requests.push_back(m);
}

// Up to `size` more bytes of the request's body, in STDIN records with a little padding.
void send_body(Model *m, std::size_t number, std::size_t size, std::uint8_t padding)
{
    Client *c = &world().clients[m->connection];
    const std::size_t end = m->sent + size < m->body ? m->sent + size : m->body;
    std::string content;
    while (m->sent < end) {
        const std::size_t piece =
            end - m->sent < fcgi::MAX_CONTENT ? end - m->sent : fcgi::MAX_CONTENT;
        content.resize(piece);
        for (std::size_t k = 0; k < piece; ++k)
            content[k] = body_byte(number, m->sent + k);
        c->pending += fcgi::record(fcgi::STDIN, m->id, content, padding % 8);
        m->sent += piece;
    }
}

void end_body(Model *m, std::size_t number)
{
    send_body(m, number, m->body, 0);
    world().clients[m->connection].pending += fcgi::record(fcgi::STDIN, m->id, "");
    m->closed = true;
}

// The request the byte picks among those still open, or null.
Model *pick(std::uint8_t byte, std::size_t *number)
{
    World &w = world();
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < w.requests.size(); ++i) {
        if (!w.requests[i].closed)
            open.push_back(i);
    }
    if (open.empty())
        return nullptr;
    *number = open[byte % open.size()];
    return &w.requests[*number];
}

// Every request must be answered once all is sent and every late reply let go.
void finish_all()
{
    World &w = world();
    for (std::size_t i = 0; i < w.requests.size(); ++i) {
        if (!w.requests[i].closed)
            end_body(&w.requests[i], i);
    }
    int idle = 0;
    for (;;) {
        bool all = true;
        for (const Model &m : w.requests)
            all = all && m.ended;
        if (all)
            return;
        idle = turn(idle > 3 ? 10 : 0, true) ? 0 : idle + 1;
        if (idle > STALL_TURNS)
            break;
    }
    for (std::size_t i = 0; i < w.requests.size(); ++i) {
        const Model &m = w.requests[i];
        std::fprintf(stderr,
                     "request %zu: connection %d id %u kind %d answer %d declared %zu body "
                     "%zu aborted %d ended %d, %zu bytes out\n",
                     i, m.connection, m.id, static_cast<int>(m.kind), static_cast<int>(m.answer),
                     m.declared, m.body, m.aborted, m.ended, m.out.size());
    }
    for (const Client &c : w.clients)
        std::fprintf(stderr, "connection: %zu bytes not taken by the responder\n",
                     c.pending.size() - c.pending_at);
    broken("requests left unanswered with nothing more to wait for");
}

// Each request's end against the model.
void check_outcomes()
{
    const World &w = world();
    for (std::size_t i = 0; i < w.requests.size(); ++i) {
        const Model &m = w.requests[i];
        if (m.protocol_status != fcgi::REQUEST_COMPLETE)
            broken("a request ended with another protocol status than complete");
        if (!m.out.empty() && !m.out_ended)
            broken("a page whose STDOUT stream was not ended before END_REQUEST");
        bool matched = false;
        for (const Outcome &o : expected(i))
            matched = matched || (o.page == m.out && o.app_status == m.app_status);
        if (!matched) {
            std::fprintf(stderr,
                         "request %zu (kind %d, declared %zu, body %zu, aborted %d): "
                         "status %u, page:\n%s\n",
                         i, static_cast<int>(m.kind), m.declared, m.body, m.aborted, m.app_status,
                         m.out.c_str());
            broken("a page or status other than the model's");
        }
    }
}

// The peers go away: every connection and backend connection must then be let go.
void tear_down()
{
    World &w = world();
    for (Client &c : w.clients) {
        if (c.fd != -1)
            close(c.fd);
        c = Client{};
    }
    for (const Backend &b : w.backends)
        close(b.fd);
    w.backends.clear();
    w.requests.clear();
    w.body_bytes = 0;
    for (int i = 0; i < 64 && held_connections() > 0; ++i)
        turn(i > 8 ? 2 : 0, true);
    if (held_connections() > 0)
        broken("connections left once their peers were gone");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    own_network_namespace();
    world().listener = listen_as_backend();
    if (!open_responder(TABLE, false))
        broken("the responder did not open");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    World &w = world();
    Program p{data, size, 0};
    while (p.at < p.size) {
        std::size_t number = 0;
        switch (p.next() % 6) {
        case 0:
        case 1:
            if (w.requests.size() < MOST_REQUESTS)
                begin(&p);
            break;
        case 2:
            if (Model *m = pick(p.next(), &number); m != nullptr) {
                const std::uint8_t amount = p.next();
                const std::size_t bytes =
                    amount % 4 == 0 ? 1 + amount : static_cast<std::size_t>(amount % 4) * 49152;
                send_body(m, number, bytes, p.next());
            }
            break;
        case 3:
            if (Model *m = pick(p.next(), &number); m != nullptr)
                end_body(m, number);
            break;
        case 4:
            // An abort is sent only for a request not yet answered; one that crosses its
            // answer finds no request in hand and is ignored.
            if (Model *m = pick(p.next(), &number); m != nullptr && !m->ended) {
                w.clients[m->connection].pending += fcgi::abort_request(m->id);
                m->closed = true;
                m->aborted = true;
            }
            break;
        default:
            turn(0, true);
            break;
        }
        settle_a_little();
    }
    finish_all();
    check_outcomes();
    tear_down();
    return 0;
}
