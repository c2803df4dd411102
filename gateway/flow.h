// Request flow: one request's steps, from its two variables and its body to the response, written
// once for both modes. Owns the order of the steps, their pages, the drains before a fatal page,
// the exit status and the request's resources; a mode's driver only moves the body in and waits
// where the flow says, over blocking descriptors (CGI) or an event loop (FastCGI).
#pragma once

#include "body_budget.h"
#include "response_writer.h"

#include <cstddef>
#include <cstdint>

// What the flow waits for when advance returns.
enum class Need : std::uint8_t {
    input,            // body bytes: to `sink` (dropped when it is null), at most `want` of them
    room,             // room in the budget for the body buffer
    backend_writable, // the backend connection takes more of the request
    backend_readable, // the backend's reply has come (or its end, or an error)
    done,             // the answer is known (compose_answer); `exit_status` is CGI mode's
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

// Why a request got its 500, recorded where the 500 is decided.
enum class Failure : std::uint8_t {
    none,
    unreachable, // the backend's connect was refused or failed
    reset,       // the backend reset the connection (or shut it) during the send or the receive
    no_reply,    // the backend closed without a reply
    no_memory,   // a body past the budget, room refused, or a buffer the allocator refused
};

enum class Step : std::uint8_t {
    check,
    room,
    connect,
    body_buffer,
    intake,
    send,
    reply,
    receive,
    fatal,
    done,
};

struct Flow {
    // The request: its variables (null when unset) and how it runs. `blocking`: every call
    // waits (CGI mode); else nothing waits and the driver's loop waits for the flow.
    const char *method;
    std::size_t method_length;
    const char *length_text;
    bool blocking;
    BodyBudget *budget;   // null: the allocator alone decides
    std::uint32_t ticket; // the request's place in the budget's queue
    // The flow's own state.
    Step step;
    std::size_t n; // the declared length
    int backend;
    bool connected; // the backend's connect is known to have succeeded
    char *body;
    std::size_t budgeted; // bytes of the budget the body holds
    char *reply;
    std::size_t start; // the payload's offset in the body
    std::size_t sent;  // bytes of the payload and its zero byte sent so far
    const char *fatal; // the status text of a fatal failure, written once the drain is over
    bool head;         // the method is HEAD, whose response has no body
    // The body's intake while the flow needs input: the driver moves bytes to sink (advancing
    // it, unless it is null) and counts want down; it sets input_ended once the input has ended,
    // and that stays true.
    char *sink;
    std::size_t want;
    bool input_ended;
    Answer answer;
    const char *status; // the status text of a status page
    Failure failure;
    int exit_status;
};

// Sets the flow up for a request; nothing is written or opened yet.
void begin_flow(Flow *flow, const char *method, std::size_t method_length, const char *length_text,
                bool blocking, BodyBudget *budget, std::uint32_t ticket);

// A request the responder answers itself (Answer::figures or Answer::pong), with its method
// (null when unset): nothing is opened or budgeted, its input is dropped, its answer waits only
// for the input's end, and a HEAD's has no body.
void begin_own_answer(Flow *flow, Answer answer, const char *method, std::size_t method_length);

// Runs the steps as far as they go without waiting; says what the flow waits for.
Need advance(Flow *flow);

// The response of a flow that is done: its Content-Type line and the answer, to an empty page.
void compose_answer(const Flow *flow, Page *page);

// Closes the backend connection and releases the body buffer and its budget; the reply stays
// for the answer.
void release_flow_io(Flow *flow);

// release_flow_io, and the reply buffer released too.
void end_flow(Flow *flow);
