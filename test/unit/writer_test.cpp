// The response writer's five operations, byte for byte, each into a page of its own.
#include "response_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace
{

// The name also becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct Case {
    const char *name;
    std::function<void(Page *)> operations;
    std::string out;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Case; without it
// a failure would print the object's raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Writer : public testing::TestWithParam<Case>
{
};

// The page is filled with a marker first: the operations must neither read it nor write past
// what they report.
TEST_P(Writer, WritesExactBytes)
{
    const Case &c = GetParam();
    // Being static, the page keeps what an earlier case in the same process left, so both its
    // bytes and its length are reset before the operations run.
    static Page page;
    std::memset(page.bytes, '#', sizeof page.bytes);
    page.length = 0;
    c.operations(&page);
    // This must stop the test, since the next line reads as many bytes as the length claims.
    ASSERT_LE(page.length, PAGE_CAPACITY);
    EXPECT_EQ(std::string(page.bytes, page.length), c.out);
    // A full page has no byte after its text to look at, as in the longest case.
    if (page.length < PAGE_CAPACITY) {
        EXPECT_EQ(page.bytes[page.length], '#');
    }
}

// It ends in a single line end, so the headers stay open for the status line that follows.
const std::string CT = "Content-Type: text/plain\r\n";
// The longest reply the backend can give, and the page it makes: PAGE_CAPACITY exactly.
const std::string LONGEST(REPLY_CAPACITY, 'h');

// Status texts, replies and locations holding %s or %n must come out unchanged, which a writer
// using them as a format would fail. A redirect loses each CR and LF, so "b\rc\nd" becomes "bcd"
// and the Set-Cookie text stays inside the Location value.
INSTANTIATE_TEST_SUITE_P(
    Operations, Writer,
    testing::Values(
        Case{"content_type", [](Page *p) { write_content_type(p); }, CT},
        Case{"status", [](Page *p) { write_status(p, STATUS_INTERNAL_ERROR); },
             "Status: 500 Internal Server Error\r\n\r\n500 Internal Server Error\n"},
        Case{"status_text_with_format_directives", [](Page *p) { write_status(p, "%s%n"); },
             "Status: %s%n\r\n\r\n%s%n\n"},
        Case{"status_headers_alone",
             [](Page *p) {
                 // The content type has to come first, because the status headers end with the
                 // blank line and anything later would be body.
                 write_content_type(p);
                 write_status_headers(p, STATUS_METHOD_NOT_ALLOWED);
             },
             CT + "Status: 405 Method Not Allowed\r\n\r\n"},
        Case{"appends_in_call_order",
             [](Page *p) {
                 write_content_type(p);
                 write_status(p, STATUS_BAD_REQUEST);
             },
             CT + "Status: 400 Bad Request\r\n\r\n400 Bad Request\n"},
        Case{"ok_body_without_line_end", [](Page *p) { write_ok(p, "abc\ndef"); },
             "Status: 200 OK\r\n\r\nabc\ndef"},
        Case{"ok_empty_reply", [](Page *p) { write_ok(p, ""); }, "Status: 200 OK\r\n\r\n"},
        Case{"ok_format_directives_as_is", [](Page *p) { write_ok(p, "%s%n%x"); },
             "Status: 200 OK\r\n\r\n%s%n%x"},
        Case{"redirect", [](Page *p) { write_redirect(p, "http://a.example/p?q=1"); },
             "Status: 301 Moved Permanently\r\nLocation: http://a.example/p?q=1\r\n\r\n"},
        Case{"redirect_drops_cr_and_lf",
             [](Page *p) { write_redirect(p, "\r\nhttp://x/\r\nSet-Cookie: a=b\rc\nd\n\r"); },
             "Status: 301 Moved Permanently\r\nLocation: http://x/Set-Cookie: a=bcd\r\n\r\n"},
        Case{"redirect_of_only_line_ends", [](Page *p) { write_redirect(p, "\r\n\r\n"); },
             "Status: 301 Moved Permanently\r\nLocation: \r\n\r\n"},
        Case{"redirect_format_directives_as_is", [](Page *p) { write_redirect(p, "http%s%n"); },
             "Status: 301 Moved Permanently\r\nLocation: http%s%n\r\n\r\n"},
        Case{"longest_page_fills_the_page_exactly",
             [](Page *p) {
                 // The fixed text adds 71 bytes to the reply: 26 for the content type, 31 for the
                 // status line, 10 for "Location: " and 4 for the closing line ends. A longer
                 // header needs a larger page.
                 write_content_type(p);
                 write_redirect(p, LONGEST.c_str());
             },
             CT + "Status: 301 Moved Permanently\r\nLocation: " + LONGEST + "\r\n\r\n"}),
    [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

} // namespace
