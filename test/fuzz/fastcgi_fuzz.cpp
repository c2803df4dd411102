// libFuzzer harness: arbitrary bytes as what a web server sends, decoded record by record as the
// codec decodes them and fed through the responder's own loop over four interleaved connections.
//
// The bytes are cut into records. Each record is checked against the codec's bounds, then sent to
// one of four connections chosen by its request id (four ids share each, so that requests are
// multiplexed, and more of them begin than the table holds), in two writes cut where its padding
// says, with the responder's loop run between writes; a backend of the harness's own answers each
// request by its payload (a redirect, a page, a silent close, or never). The sanitizers catch a
// fault; the harness checks that each connection gets back only whole records of the types a
// responder sends, and that the responder lets every connection go once the peers are gone.
#include "fastcgi.h"
#include "fastcgi_codec.h"
#include "fuzz_network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int CONNECTIONS = 4;

// The parameter reader is large and lives as long as the process, as in the responder.
ParamReader *reader()
{
    static auto *params = static_cast<ParamReader *>(std::calloc(1, sizeof(ParamReader)));
    return params;
}

void check_kept(const KeptValue &value)
{
    if (value.set && (value.length >= PARAM_VALUE_CAPACITY || value.kept >= KEPT_TEXT_CAPACITY ||
                      value.text[value.kept] != '\0'))
        broken("kept value unterminated or too long");
}

// PARAMS content, fed in two pieces cut where the record's padding says, as a server may
// split a pair across records at any byte; false when the reader refused it.
bool feed_in_pieces(ParamReader *params, const unsigned char *content, std::size_t length,
                    std::size_t cut)
{
    cut %= length + 1;
    return feed_params(params, content, cut) && feed_params(params, content + cut, length - cut);
}

// The codec's own bounds on one record of the stream.
void check_codec(const RecordHeader &header, const unsigned char *content, bool *params_open)
{
    ParamReader *params = reader();
    switch (header.type) {
    case FCGI_BEGIN_REQUEST: {
        BeginRequest begin{};
        if (decode_begin_request(content, header.content_length, &begin))
            reset_params(params);
        *params_open = true;
        break;
    }
    case FCGI_PARAMS:
        if (!*params_open)
            break;
        if (header.content_length == 0) {
            (void)params_complete(*params);
            *params_open = false;
        } else {
            // A refusal ends the connection in the responder: nothing more is fed.
            *params_open =
                feed_in_pieces(params, content, header.content_length, header.padding_length);
            if (params->total > PARAMS_STREAM_LIMIT)
                broken("parameter stream past its bound");
        }
        check_kept(params->request_method);
        check_kept(params->content_length);
        break;
    case FCGI_GET_VALUES: {
        unsigned char out[FCGI_VALUES_RESULT_CAPACITY];
        const std::size_t length = answer_get_values(content, header.content_length, 64, 64, out);
        if (length > sizeof out || (length != 0 && length < FCGI_HEADER_LENGTH))
            broken("GET_VALUES result out of its buffer");
        if (length != 0 && record_length(decode_header(out)) != length)
            broken("GET_VALUES result length");
        break;
    }
    default:
        break;
    }
}

// The harness's end of one connection, and what came back on it not yet parsed.
struct Client {
    int fd = -1;
    std::string back;
};

// A backend connection the harness accepted: its request so far.
struct Backend {
    int fd;
    std::string request;
};

struct World {
    int listener = -1;
    Client clients[CONNECTIONS];
    std::vector<Backend> backends;
};

World &world()
{
    static World w;
    return w;
}

// The backend's listening socket at the build's endpoint, and the responder, once a process.
bool set_up()
{
    own_network_namespace();
    world().listener = listen_as_backend();
    return open_responder(2 * CONNECTIONS, false);
}

// Whole records at the front of what a connection got back must be of the types a responder
// sends, unpadded; a cut one waits for the rest.
void check_answers(Client *c)
{
    std::size_t at = 0;
    RecordHeader header{};
    while (true) {
        const Scan scan = scan_record(reinterpret_cast<const unsigned char *>(c->back.data()) + at,
                                      c->back.size() - at, &header);
        if (scan == Scan::bad)
            broken("an answer record of another version");
        if (scan == Scan::partial)
            break;
        if (header.padding_length != 0)
            broken("a padded answer record");
        switch (header.type) {
        case FCGI_STDOUT:
        case FCGI_GET_VALUES_RESULT:
            break;
        case FCGI_END_REQUEST:
        case FCGI_UNKNOWN_TYPE:
            if (header.content_length != 8)
                broken("an end or unknown-type record of the wrong length");
            break;
        default:
            broken("an answer record of a type a responder never sends");
        }
        at += record_length(header);
    }
    c->back.erase(0, at);
}

// The backend's side: new connections taken, requests read to their end and answered by the
// payload's first byte: 'r' a redirect, 's' a silent close, 'h' never, anything else a page.
void serve_backend()
{
    World &w = world();
    for (;;) {
        const int fd = accept4(w.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1)
            break;
        w.backends.push_back({fd, ""});
    }
    for (std::size_t i = 0; i < w.backends.size();) {
        Backend &b = w.backends[i];
        char buffer[4096];
        ssize_t r = 0;
        while ((r = recv(b.fd, buffer, sizeof buffer, 0)) > 0)
            b.request.append(buffer, static_cast<std::size_t>(r));
        const bool ended = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (!ended || (!b.request.empty() && b.request[0] == 'h')) {
            ++i;
            continue;
        }
        const char first = b.request.empty() ? '\0' : b.request[0];
        if (first == 'r')
            (void)!send(b.fd, "http://x.example/", 17, MSG_NOSIGNAL);
        else if (first != 's')
            (void)!send(b.fd, b.request.data(), b.request.size() < 64 ? b.request.size() : 64,
                        MSG_NOSIGNAL);
        close(b.fd);
        b = w.backends.back();
        w.backends.pop_back();
    }
}

// A few turns of the responder's loop and of the harness's peers.
void turn()
{
    World &w = world();
    for (int i = 0; i < 4; ++i) {
        (void)run_responder(0);
        serve_backend();
        for (Client &c : w.clients) {
            char buffer[65536];
            ssize_t r = 0;
            while (c.fd != -1 && (r = recv(c.fd, buffer, sizeof buffer, 0)) > 0)
                c.back.append(buffer, static_cast<std::size_t>(r));
            check_answers(&c);
        }
    }
}

Client *client_for(std::uint16_t request_id)
{
    Client *c = &world().clients[(request_id / 4) % CONNECTIONS];
    if (c->fd == -1) {
        c->fd = adopted_connection();
        c->back.clear();
    }
    return c;
}

void send_some(Client *c, const unsigned char *bytes, std::size_t length)
{
    // A connection whose input is held takes no more; the rest is dropped, as a server would
    // wait.
    (void)!send(c->fd, bytes, length, MSG_NOSIGNAL);
    turn();
}

// The peers go away: every connection and backend connection must then be let go.
void tear_down()
{
    World &w = world();
    for (Client &c : w.clients) {
        if (c.fd != -1)
            close(c.fd);
        c.fd = -1;
    }
    for (const Backend &b : w.backends)
        close(b.fd);
    w.backends.clear();
    for (int i = 0; i < 64 && held_connections() > 0; ++i)
        turn();
    if (held_connections() > 0)
        broken("connections left once their peers were gone");
}

} // namespace

// Before any input runs, so that a set-up that fails leaves no input behind as a finding.
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    if (!set_up())
        broken("the responder did not open");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    reset_params(reader());
    bool params_open = true;
    std::size_t at = 0;
    RecordHeader header{};
    Scan scan = Scan::partial;
    while ((scan = scan_record(data + at, size - at, &header)) == Scan::whole) {
        const unsigned char *record = data + at;
        if (record_length(header) > size - at)
            broken("whole record past the input");
        check_codec(header, record + FCGI_HEADER_LENGTH, &params_open);
        Client *c = client_for(header.request_id);
        const std::size_t cut = header.padding_length % (record_length(header) + 1);
        send_some(c, record, cut);
        send_some(c, record + cut, record_length(header) - cut);
        at += record_length(header);
    }
    // What is left, a cut record or one of another version, goes to the first connection.
    if (at < size)
        send_some(client_for(0), data + at, size - at);
    tear_down();
    return 0;
}
