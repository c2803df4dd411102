// Request flow: one request's steps, from its two variables and body to the response, for both
// modes and free of I/O. Owns the steps' order, their pages, the drains, the exit status, a 500's
// cause and the request's buffers and room; each call says what is needed next, a driver does it.
#pragma once

#include "body_budget.h"
#include "response_writer.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The two drivers: a CGI process over blocking descriptors, or a request of the responder.
enum class FlowMode : std::uint8_t { cgi, responder };

// The flow's state: what it waits for.
enum class Step : std::uint8_t {
    unbegun,     // begin_flow, once the request's variables are known
    room,        // room in the budget for the body (advance tries again)
    connect,     // the backend's connect (connected)
    input,       // body bytes to keep (input_arrived, input_ended)
    drain,       // input to drop before a fatal page (input_arrived, input_ended)
    drop_queued, // CGI: the input already there dropped, without waiting for more (input_ended)
    send,        // the request's bytes to the backend (sent)
    shut_down,   // the end of the sending direction (sending_ended)
    reply,       // the backend's reply to arrive (reply_came)
    receive,     // the one receive of the reply (received)
    answered,    // nothing: the answer is known (compose_answer)
    ended,       // nothing: end_flow released what the flow held
};

// What the flow needs done: its step, and for input, sending and receiving the bytes concerned.
struct Need {
    Step step;
    // input: where the bytes go (null: dropped); send: the bytes to send; receive: where the
    // reply goes.
    char *bytes;
    // input and drain: at most this many (SIZE_MAX: to the input's end); send: this many;
    // receive: at most this many.
    std::size_t length;
};

// Why a request got its 500, recorded once where the flow decides it.
enum class Failure : std::uint8_t {
    none,
    unreachable, // the connect was refused or failed
    reset,       // ECONNRESET or EPIPE at the send or the receive
    no_reply,    // the backend closed without a reply (or the receive failed otherwise)
    no_memory,   // a body past the budget, a room refused, or a buffer the allocator refused
};

// The response the flow has decided on, composed by compose_answer.
enum class Answer : std::uint8_t {
    none,          // not decided yet
    ok,            // the reply as a 200 page
    redirect,      // a 301 to the reply
    status_page,   // the status text's page
    status_header, // its header alone (HEAD)
    figures,       // the responder's figures, for a status request
    pong,          // "pong", for a ping
};

struct Flow {
    // The request: its variables (null when unset) and how it runs.
    const char *method;
    std::size_t method_length;
    const char *length_text;
    FlowMode mode;
    BodyBudget *budget;   // null: the allocator alone decides
    std::uint32_t ticket; // the request's place in the budget's queue
    // The flow's own state.
    Step step;
    std::size_t declared; // the declared length N
    char *body;           // N + 1 bytes while the body is taken and sent
    std::size_t budgeted; // bytes of the budget the body holds
    char *reply;          // CGI: its own buffer; a responder: the process's one buffer
    std::size_t start;    // the payload's offset in the body
    std::size_t sent;     // bytes of the payload and its zero byte sent so far
    bool confirmed;       // the backend's connect is known to have succeeded
    bool reset_at_send;   // the send ended on ECONNRESET or EPIPE
    bool head;            // the method is HEAD, whose response has no body
    bool input_over;      // the input has ended (input_ended)
    // The body's intake: where the next bytes go (null: dropped) and how many more are wanted.
    char *sink;
    std::size_t want;
    Answer answer;
    const char *status; // the status text of a status page
    Failure failure;
    int exit_status;
};

// A flow that has not begun: its request waits for its variables.
void clear_flow(Flow *flow);

// Begins the flow: the method and the length are checked, and the first need said. A responder
// gives the process's reply buffer (REPLY_CAPACITY + 1 bytes); a CGI process allocates its own.
Need begin_flow(Flow *flow, const char *method, std::size_t method_length, const char *length_text,
                FlowMode mode, BodyBudget *budget, std::uint32_t ticket, char *shared_reply);

// A request the responder answers itself (Answer::figures or Answer::pong), with its method
// (null when unset): nothing is opened or budgeted, its input is dropped, its answer waits only
// for the input's end, and a HEAD's has no body.
void begin_own_answer(Flow *flow, Answer answer, const char *method, std::size_t method_length);

// What the flow needs now; the room it waits for is asked for again.
Need advance(Flow *flow);

// The connect's result: whether a descriptor was opened (a responder's may still be connecting).
Need connected(Flow *flow, bool opened);

// The driver moved `count` more bytes of the input to the need's bytes (or dropped them).
Need input_arrived(Flow *flow, std::size_t count);

// The input has ended; stays so.
Need input_ended(Flow *flow);

// A send's result, and errno when it is negative.
Need sent(Flow *flow, ssize_t result, int error);

// The sending direction has been shut down.
Need sending_ended(Flow *flow);

// A responder's backend has become readable: its reply (or its end) has come.
Need reply_came(Flow *flow);

// The receive's result, and errno when it is negative.
Need received(Flow *flow, ssize_t result, int error);

// The body cannot get room, since waiting could not end: the request leaves the budget's queue
// and is answered with the 500 once its body is read and dropped.
void room_refused(Flow *flow);

// The response of a flow that has answered: its Content-Type line and the answer, to an empty
// page.
void compose_answer(const Flow *flow, Page *page);

// Releases the body, its room and a CGI process's reply buffer, however far the flow has come.
void end_flow(Flow *flow);
