// Response writer: the CGI response as bytes in a page, with no I/O. Owns the exact bytes of every
// header line, the blank line and the body, appended in call order to a page large enough for the
// longest response, so nothing is ever cut; a mode's driver writes or frames them as they stand.
#pragma once

#include "request.h"

#include <cstddef>

// Status texts handed in by the request flow; written as the Status value and as the page.
inline constexpr const char STATUS_METHOD_NOT_ALLOWED[] = "405 Method Not Allowed";
inline constexpr const char STATUS_BAD_REQUEST[] = "400 Bad Request";
inline constexpr const char STATUS_INTERNAL_ERROR[] = "500 Internal Server Error";

// The longest response is a redirect to a whole reply: "Content-Type: text/plain" CR LF (26),
// "Status: 301 Moved Permanently" CR LF (31), "Location: " (10), the reply, CR LF and the blank
// line (4).
inline constexpr std::size_t PAGE_CAPACITY = 26 + 31 + 10 + REPLY_CAPACITY + 4;

struct Page {
    std::size_t length;
    char bytes[PAGE_CAPACITY];
};

void write_content_type(Page *page);
void write_status(Page *page, const char *text);
// The same page's header alone, for a HEAD request: a response to HEAD has no body.
void write_status_headers(Page *page, const char *text);
void write_ok(Page *page, const char *reply);
void write_redirect(Page *page, const char *url);
