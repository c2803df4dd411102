// FastCGI connection: one connection from the web server and the requests it carries. Owns its
// input and its carry, the dispatch of every record by type and id, its output queue (bounded: a
// server that does not read stops being read), its requests by id and its life-cycle's states.
#pragma once

#include "fastcgi_codec.h"
#include "fastcgi_request.h"
#include "fastcgi_tables.h"

#include <cstddef>
#include <cstdint>

// What one read may bring: a record needed whole (BEGIN_REQUEST, FCGI_GET_VALUES) always fits.
inline constexpr std::size_t INPUT_CAPACITY = FCGI_MAX_RECORD;
// While requests wait for the budget's room a read brings less, so that held connections keep
// little unread input each.
inline constexpr std::size_t SHORT_READ = 8192;
// Output that waits for the server to read it: room for two answers.
inline constexpr std::size_t QUEUE_CAPACITY = 2 * ANSWER_CAPACITY;
static_assert(FCGI_VALUES_RESULT_CAPACITY <= ANSWER_CAPACITY &&
              FCGI_UNKNOWN_TYPE_LENGTH <= ANSWER_CAPACITY);

// What the connection's input waits for.
enum class Input : std::uint8_t {
    records, // the server's records: the input is read
    room,    // a request's room in the budget: its STDIN content is next, the input held
    output,  // the server reading its output: no room for one more answer, the input held
    ended,   // nothing: the server has shut down its sending side
};

// How far the connection's life has come; from its open it only ever moves down this list,
// and its close makes the slot unused again.
enum class Life : std::uint8_t {
    unused,  // its slot is free (zero, so that a slot never used is free)
    serving, // takes new requests
    ending,  // takes no new request; closes once its requests are answered and their answers sent
    closing, // closes now: the server went, broke the protocol, or a call failed
};

// Where the record reader stands in the input.
enum class Reader : std::uint8_t {
    header,  // at a record's boundary: the next bytes are a header
    content, // in the content of a record taken as it comes
    padding, // in the padding after it
};

// The look for aborts while the input is held for room: a record reader of its own over the
// bytes past the held point, each of them looked at once.
struct AbortScan {
    std::size_t left;                         // bytes of content and padding to pass over
    unsigned char header[FCGI_HEADER_LENGTH]; // a header cut between two arrivals
    std::size_t have;                         // its bytes so far
    std::size_t peeked; // without peek offsets: bytes of the socket looked at already
    bool peek_offsets;  // each peek starts where the last one ended (SO_PEEK_OFF)
    bool blind;         // past a record of another version nothing can be read
};

struct Connection {
    std::size_t carried;   // bytes in the carry: a cut record, or input a hold stopped
    std::size_t left;      // bytes left of the reader's content or padding
    std::size_t out_start; // the queue's bytes waiting to go
    std::size_t out_end;
    std::size_t answers_end; // the end of the last request's answer in the queue, if any waits
    RecordHeader record;
    AbortScan scan;
    std::uint32_t current; // the request the record in hand is for, or NO_REQUEST
    std::uint32_t first;   // its requests, as a list
    std::uint32_t requests;
    std::uint32_t needing_input; // its requests that wait for STDIN content
    std::uint32_t ready_first;   // its requests whose answers may go, in the order they became so
    std::uint32_t ready_last;
    int fd;
    std::uint32_t watching; // what the epoll set watches of fd
    Input input;
    Life life;
    Reader reader;
    bool pages_used; // its carry or queue has been written, so its pages are given back at close
    std::uint32_t generation; // of its slot: one more at each close
};

// What the connections of a process share, reserved once by the loop.
struct Tables {
    Connection *connections;
    // A connection's carry (INPUT_CAPACITY bytes) and queue (QUEUE_CAPACITY bytes) each start on
    // a page of their own, so that a closed connection's pages can be given back.
    unsigned char *carries;
    unsigned char *queues;
    std::size_t carry_stride;
    std::size_t queue_stride;
    std::size_t connection_capacity;
    std::uint32_t *free_connections; // a stack of closed connections' indices
    std::size_t free_connection_count;
    std::size_t open_connections;
    Request *requests;
    std::uint32_t *free_requests; // a stack of freed request indices
    std::size_t free_count;
    std::size_t never_used; // requests from this index on have never been used
    std::size_t request_capacity;
    // Each request's link in its connection's queue of ready answers (NOT_READY: not in it).
    std::uint32_t *ready_next;
    std::uint32_t *ready_prev;
    // Each request counted in its connection's needing_input, as of its last step.
    bool *counted_needing_input;
    RequestIndex index;
    BodyBudget budget;
    RequestContext context;
    unsigned char *input;  // where a read lands after the carry
    unsigned char *output; // where an answer is framed: ANSWER_CAPACITY bytes
    Page *page;
    bool stopping; // no new connection; a connection takes no request past one more read's
};

inline constexpr std::uint32_t NOT_READY = UINT32_MAX - 1;

// An epoll tag for a connection: its slot's generation in the high half, its index shifted by
// one (the low bit clear) in the low half, so that an event of a closed connection's batch never
// reaches the slot's next connection.
inline std::uint64_t connection_tag(const Tables *t, const Connection *c)
{
    return (std::uint64_t{c->generation} << 32) | (std::uint64_t(c - t->connections) << 1);
}

// The connection an epoll tag names, or null when its life is over since.
inline Connection *tagged_connection(const Tables *t, std::uint64_t tag)
{
    Connection *c = &t->connections[(tag & UINT32_MAX) >> 1];
    return c->life != Life::unused && c->generation == tag >> 32 ? c : nullptr;
}

// A connection taken from the listener (already in the epoll set for its input): its first
// records are read at once, as they are usually there.
void open_connection(Tables *t, Connection *c, int fd);

// What epoll reported for the connection's descriptor.
void on_connection_event(Tables *t, Connection *c, std::uint32_t events);

// What epoll reported for a request's backend.
void on_backend_event(Tables *t, Request *r);

// Gives the requests that wait for the budget's room their turn, as room allows.
void admit_waiting(Tables *t);

// The connection is to end: a request already in its socket is still taken, then no new one,
// and it closes once its requests are answered and their answers sent; while the process
// stops, management answers nobody reads are not waited for.
void stop_connection(Tables *t, Connection *c);
