// The five response operations, each a fixed sequence of writes to stdout.
#include "response_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// "Content-Type: text/plain" CR LF; puts adds the LF after the stored CR.
void write_content_type()
{
    std::puts("Content-Type: text/plain\r");
}

// Status header and the blank line that ends the header.
void write_status_headers(const char *text)
{
    std::printf("Status: %s\r\n", text);
    std::puts("\r");
}

// Status header, blank line, and the status text again as the page, ended by LF alone.
void write_status(const char *text)
{
    write_status_headers(text);
    std::puts(text);
}

// The error page (its header alone when there is no body), then exit(1) so that stdio flushes
// everything written so far.
void fail_with_status(const char *text, bool with_body)
{
    if (with_body)
        write_status(text);
    else
        write_status_headers(text);
    std::exit(1);
}

// A 200 page whose body is exactly the reply, with no line end added.
void write_ok(const char *reply)
{
    std::puts("Status: 200 OK\r");
    std::puts("\r");
    std::fputs(reply, stdout);
}

// A 301 to the url with no body. CR and LF are dropped from the Location value so that a
// reply can neither add header lines nor end the header early.
void write_redirect(const char *url)
{
    std::puts("Status: 301 Moved Permanently\r");
    std::fputs("Location: ", stdout);
    for (const char *p = url; *p != '\0';) {
        const std::size_t run = std::strcspn(p, "\r\n");
        std::fwrite(p, 1, run, stdout);
        p += run;
        p += std::strspn(p, "\r\n");
    }
    std::puts("\r");
    std::puts("\r");
}
