// Request intake and relay: the steps of the request flow that touch the body and the socket.
// Each routine reports through its result and never writes to stdout or stderr; the flow in
// main decides what a failure means for the response.
#pragma once

#include <cstddef>
#include <cstdint>

// The most bytes taken from the backend; the reply buffer holds one byte more.
inline constexpr std::size_t REPLY_CAPACITY = 8192;

// Converts CONTENT_LENGTH as strtol does in base 10; true with *length set when it is a
// positive value in range.
bool parse_declared_length(const char *text, std::int64_t *length);

// Reads up to n bytes of the body from fd into body; stops early at end of input or an error.
void read_body(int fd, char *body, std::size_t n);

// Reads and drops up to n bytes from fd, so the web server sees its input consumed.
void discard_body(int fd, std::size_t n);

// Offset of the payload: just past the first '=' of the zero-terminated body, else 0.
std::size_t payload_offset(const char *body);

// Sends all length bytes, retrying partial sends and waiting while a non-blocking socket's
// buffer is full; false when an error ended the sending first.
bool send_all(int fd, const char *data, std::size_t length);

// Sends all length bytes to the backend; an error ends the sending quietly.
void send_request(int fd, const char *data, std::size_t length);
