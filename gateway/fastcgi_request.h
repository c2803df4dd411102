// FastCGI request: one request of a connection, from its BEGIN_REQUEST to its answer. Owns its
// id, the two parameters kept, its flow (and with it the body) and the backend connection's I/O;
// it waits for what its flow's step says, and never sends to the server: its connection does.
#pragma once

#include "body_budget.h"
#include "fastcgi_codec.h"
#include "flow.h"

#include <cstddef>
#include <cstdint>

// One STDOUT record with the page, the empty one that ends the stream, and the end record.
inline constexpr std::size_t ANSWER_CAPACITY =
    FCGI_HEADER_LENGTH + PAGE_CAPACITY + FCGI_HEADER_LENGTH + FCGI_END_RECORD_LENGTH;
static_assert(PAGE_CAPACITY <= FCGI_MAX_CONTENT);

inline constexpr std::uint32_t NO_REQUEST = UINT32_MAX;

// What a request waits for, as its flow's step says.
enum class RequestWait : std::uint8_t {
    params,           // the rest of its parameter stream
    room,             // room for its body in the budget; its connection holds the input
    input,            // STDIN content, or its end
    backend_writable, // the backend takes more of the request
    backend_readable, // the backend's reply
    input_end,        // its reply has come or its answer is known, and goes once the server
                      // has ended STDIN
    output_room,      // its reply has come or its answer is known, and may go: its connection
                      // frames it when it can
    unused,           // nothing: the slot is free
};

struct Request {
    Flow flow;
    ParamReader params;
    std::uint32_t index;      // in the process's table: the budget's ticket and the epoll tag
    std::uint32_t connection; // the index of its connection
    std::uint32_t prev;       // its connection's requests, as a list
    std::uint32_t next;
    int backend;                    // the backend connection, or -1
    std::uint32_t backend_watching; // what the epoll set watches of the backend (0: not in it)
    std::uint16_t id;
    bool keep;
};

RequestWait request_wait(const Request *r);

// Everything a request's steps use of the process: the epoll set and the body budget.
struct RequestContext {
    int epoll;
    BodyBudget *budget;
};

// An epoll tag for a request's backend: its index shifted by one, the low bit set.
inline std::uint64_t backend_tag(const Request *r)
{
    return (std::uint64_t{r->index} << 1) | 1U;
}

// A request just begun, waiting for its parameters.
void open_request(Request *r, std::uint32_t connection, std::uint16_t id, bool keep);

// The parameters are whole: the flow starts. Like each call below that runs the flow, false
// when the epoll set refused to watch its backend, which ends its connection.
bool start_request(const RequestContext *context, Request *r);

// Runs the flow as far as it goes and records what it waits for.
bool run_request(const RequestContext *context, Request *r);

// STDIN content for the request; *taken is all of it (what the flow does not want is dropped)
// unless the request waits for room, when it is none.
bool take_stdin(const RequestContext *context, Request *r, const unsigned char *data,
                std::size_t length, std::size_t *taken);

// The empty STDIN record: the input has ended.
bool end_stdin(const RequestContext *context, Request *r);

// The answer of a request waiting for output room: its reply received now, if it is still to
// come, then its page as a STDOUT record, the end of the stream and its END_REQUEST, framed to
// out (ANSWER_CAPACITY bytes); returns the length. 0: the receive found nothing yet, and the
// request waits for its backend again.
std::size_t frame_answer(const RequestContext *context, Request *r, Page *page, unsigned char *out);

// Releases what the request holds (its budget's seat too), however far it has come.
void drop_request(const RequestContext *context, Request *r);
