// Answers of the sample backend: from the bytes of one request to the text sent back.
// Owns the decoding of a request ('+' and %XX), the echo of names into text answers and
// every answer text; it never touches a socket.
#pragma once

#include "link_table.h"

#include <cstddef>
#include <string>
#include <string_view>

// The largest request that is served; a larger one is read to its end and refused.
inline constexpr std::size_t MAX_REQUEST_BYTES = 4096;
// The gateway takes one receive of at most this many bytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8192;
// Echoed names are cut here so that a text answer stays one short line.
inline constexpr std::size_t MAX_ECHO_BYTES = 200;

// The answer to a complete request as received, its terminating zero byte included: the URL
// of a known name, else one line of text that says why there is none.
std::string answer_request(const LinkTable &links, std::string_view request);

// Text answers for a request that was not looked at.
std::string answer_too_large(std::size_t received);
std::string answer_busy();
std::string answer_timed_out();
