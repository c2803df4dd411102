// Request intake: the length's conversion, the body read from a blocking standard input, and
// the payload's place in the body. Each routine reports through its result and never writes to
// stdout or stderr; the request flow decides what a failure means for the response.
#pragma once

#include <cstddef>
#include <cstdint>

// The most bytes taken from the backend; the reply buffer holds one byte more.
inline constexpr std::size_t REPLY_CAPACITY = 8192;

// Converts CONTENT_LENGTH as strtol does in base 10; true with *length set when it is a
// positive value in range.
bool parse_declared_length(const char *text, std::int64_t *length);

// Reads up to n bytes of the body from fd into body; stops early at end of input or an error.
// Returns the bytes read: fewer than n means the input has ended.
std::size_t read_body(int fd, char *body, std::size_t n);

// Reads and drops up to n bytes from fd, so the web server sees its input consumed; returns
// the bytes dropped, as read_body does.
std::size_t discard_body(int fd, std::size_t n);

// Drops the input that is already there without waiting for more, for a request whose length is
// unusable: the server may keep such an input open. Where it is a socket, its reading side is
// shut down first, so that the server's further writes fail at once instead of waiting unread.
void drop_queued_input(int fd);

// Offset of the payload: just past the first '=' of the zero-terminated body, else 0.
std::size_t payload_offset(const char *body);
