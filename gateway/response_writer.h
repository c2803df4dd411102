// Response writer: the CGI response on standard output.
// Owns the exact bytes of every header line, the blank line and the body; all of it goes
// through the one buffered stdout stream, in call order, and is flushed when the process ends.
#pragma once

// Status texts handed in by the request flow; written as the Status value and as the page.
inline constexpr const char STATUS_METHOD_NOT_ALLOWED[] = "405 Method Not Allowed";
inline constexpr const char STATUS_BAD_REQUEST[] = "400 Bad Request";
inline constexpr const char STATUS_INTERNAL_ERROR[] = "500 Internal Server Error";

void write_content_type();
void write_status(const char *text);
// The same page's header alone, for a HEAD request: a response to HEAD has no body.
void write_status_headers(const char *text);
[[noreturn]] void fail_with_status(const char *text, bool with_body);
void write_ok(const char *reply);
void write_redirect(const char *url);
