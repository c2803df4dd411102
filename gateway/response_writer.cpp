// The five response operations, each a fixed sequence of appends to the page.
#include "response_writer.h"

#include <cstring>

// Appends length bytes; every caller stays within PAGE_CAPACITY by the page's own bound.
static void append(Page *page, const char *bytes, std::size_t length)
{
    std::memcpy(page->bytes + page->length, bytes, length);
    page->length += length;
}

static void append_text(Page *page, const char *text)
{
    append(page, text, std::strlen(text));
}

void write_content_type(Page *page)
{
    append_text(page, "Content-Type: text/plain\r\n");
}

// Status header and the blank line that ends the header.
void write_status_headers(Page *page, const char *text)
{
    append_text(page, "Status: ");
    append_text(page, text);
    append_text(page, "\r\n\r\n");
}

// Status header, blank line, and the status text again as the page, ended by LF alone.
void write_status(Page *page, const char *text)
{
    write_status_headers(page, text);
    append_text(page, text);
    append_text(page, "\n");
}

// A 200 page whose body is exactly the reply, with no line end added.
void write_ok(Page *page, const char *reply)
{
    append_text(page, "Status: 200 OK\r\n\r\n");
    append_text(page, reply);
}

// A 301 to the url with no body. CR and LF are dropped from the Location value so that a
// reply can neither add header lines nor end the header early.
void write_redirect(Page *page, const char *url)
{
    append_text(page, "Status: 301 Moved Permanently\r\nLocation: ");
    for (const char *p = url; *p != '\0';) {
        const std::size_t run = std::strcspn(p, "\r\n");
        append(page, p, run);
        p += run;
        p += std::strspn(p, "\r\n");
    }
    append_text(page, "\r\n\r\n");
}
