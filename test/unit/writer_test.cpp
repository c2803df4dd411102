// The response writer's five operations, byte for byte, each in a child whose stdout is a pipe.
#include "response_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

namespace
{

struct Written {
    std::string out;
    int exit_status = -1;
};

// Runs the operations in a forked child and returns what reached its stdout and how it ended;
// the child ends through exit so that stdio flushes as it does in the gateway.
Written written_by(const std::function<void()> &operations)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    std::fflush(nullptr); // nothing of the test's own output may reach the child's pipe
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        operations();
        std::exit(0);
    }
    close(out[1]);
    Written result;
    char buffer[4096];
    ssize_t r;
    while ((r = read(out[0], buffer, sizeof buffer)) > 0)
        result.out.append(buffer, static_cast<std::size_t>(r));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

struct Case {
    const char *name;
    std::function<void()> operations;
    std::string out;
    int exit_status;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Writer : public testing::TestWithParam<Case>
{
};

TEST_P(Writer, WritesExactBytes)
{
    const Case &c = GetParam();
    const Written written = written_by(c.operations);
    EXPECT_EQ(written.out, c.out);
    EXPECT_EQ(written.exit_status, c.exit_status);
}

const std::string CT = "Content-Type: text/plain\r\n";

INSTANTIATE_TEST_SUITE_P(
    Operations, Writer,
    testing::Values(
        Case{"content_type", [] { write_content_type(); }, CT, 0},
        Case{"status_does_not_end_the_process", [] { write_status(STATUS_INTERNAL_ERROR); },
             "Status: 500 Internal Server Error\r\n\r\n500 Internal Server Error\n", 0},
        Case{"status_text_with_format_directives", [] { write_status("%s%n"); },
             "Status: %s%n\r\n\r\n%s%n\n", 0},
        // Exit 1 must still flush the earlier Content-Type line and the whole page.
        Case{"fail_flushes_what_came_before_and_exits_1",
             [] {
                 write_content_type();
                 fail_with_status(STATUS_METHOD_NOT_ALLOWED, true);
             },
             CT + "Status: 405 Method Not Allowed\r\n\r\n405 Method Not Allowed\n", 1},
        Case{"fail_bad_request", [] { fail_with_status(STATUS_BAD_REQUEST, true); },
             "Status: 400 Bad Request\r\n\r\n400 Bad Request\n", 1},
        Case{"ok_body_without_line_end", [] { write_ok("abc\ndef"); },
             "Status: 200 OK\r\n\r\nabc\ndef", 0},
        Case{"ok_empty_reply", [] { write_ok(""); }, "Status: 200 OK\r\n\r\n", 0},
        Case{"ok_format_directives_as_is", [] { write_ok("%s%n%x"); },
             "Status: 200 OK\r\n\r\n%s%n%x", 0},
        Case{"redirect", [] { write_redirect("http://a.example/p?q=1"); },
             "Status: 301 Moved Permanently\r\nLocation: http://a.example/p?q=1\r\n\r\n", 0},
        Case{"redirect_drops_cr_and_lf",
             [] { write_redirect("\r\nhttp://x/\r\nSet-Cookie: a=b\rc\nd\n\r"); },
             "Status: 301 Moved Permanently\r\nLocation: http://x/Set-Cookie: a=bcd\r\n\r\n", 0},
        Case{"redirect_of_only_line_ends", [] { write_redirect("\r\n\r\n"); },
             "Status: 301 Moved Permanently\r\nLocation: \r\n\r\n", 0},
        Case{"redirect_format_directives_as_is", [] { write_redirect("http%s%n"); },
             "Status: 301 Moved Permanently\r\nLocation: http%s%n\r\n\r\n", 0}),
    [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

} // namespace
