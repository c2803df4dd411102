// The figures and the journal in process: each answer counted under its status and cause, the
// slots of several workers summed (one of them in a forked child), the page's form and bound,
// and the journal's rate limit at a clock the test sets.
#include "build_config.h"
#include "figures.h"
#include "flow.h"
#include "journal.h"
#include "response_writer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Figures = std::map<std::string, std::uint64_t>;

std::string render()
{
    std::string page(FIGURES_CAPACITY, '\0');
    page.resize(render_figures(page.data(), page.size()));
    return page;
}

// A figure's name as a line gives it: "cgi_gateway_" and lower-case letters and underscores.
bool is_name(const std::string &name)
{
    return name.rfind("cgi_gateway_", 0) == 0 && name.size() > 12 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
}

// The page's figures by name and labels; every line must be of the exposition format, and
// each figure's lines must follow its HELP and TYPE.
Figures figures()
{
    Figures found;
    std::istringstream lines(render());
    std::string family;
    std::string helped;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ', 7);
        if (line.rfind("# HELP ", 0) == 0 && space != std::string::npos &&
            space + 1 < line.size()) {
            helped = line.substr(7, space - 7);
            EXPECT_TRUE(is_name(helped)) << line;
        } else if (line.rfind("# TYPE ", 0) == 0 && space != std::string::npos) {
            family = line.substr(7, space - 7);
            EXPECT_EQ(family, helped) << line;
            const std::string type = line.substr(space + 1);
            EXPECT_TRUE(type == "counter" || type == "gauge") << line;
        } else {
            // name, an optional {label="value"}, a space and the digits.
            const std::size_t value = line.rfind(' ');
            const std::size_t brace = line.find('{');
            const std::string key = line.substr(0, value);
            const std::string name = key.substr(0, brace);
            EXPECT_EQ(name, family) << line;
            if (brace != std::string::npos) {
                const std::size_t quote = key.find("=\"");
                EXPECT_TRUE(quote != std::string::npos && key.size() > quote + 3 &&
                            key.substr(key.size() - 2) == "\"}" &&
                            key.find('"', quote + 2) == key.size() - 2)
                    << line;
            }
            const std::string digits = value == std::string::npos ? "" : line.substr(value + 1);
            EXPECT_TRUE(!digits.empty() &&
                        digits.find_first_not_of("0123456789") == std::string::npos)
                << line;
            found[key] = digits.empty() ? 0 : std::stoull(digits);
        }
    }
    return found;
}

Flow answered(Answer answer, const char *status = nullptr, Failure failure = Failure::none)
{
    Flow flow{};
    flow.answer = answer;
    flow.status = status;
    flow.failure = failure;
    return flow;
}

struct AnswerRow {
    const char *what;
    Flow flow;
    std::vector<std::string> counted; // the figures one answer adds one to
};

const std::string S200 = "cgi_gateway_requests_total{status=\"200\"}";
const std::string S500 = "cgi_gateway_requests_total{status=\"500\"}";

const AnswerRow ANSWERS[] = {
    {"ok", answered(Answer::ok), {S200}},
    {"redirect", answered(Answer::redirect), {"cgi_gateway_requests_total{status=\"301\"}"}},
    {"bad_request",
     answered(Answer::status_page, STATUS_BAD_REQUEST),
     {"cgi_gateway_requests_total{status=\"400\"}"}},
    {"head_not_allowed",
     answered(Answer::status_header, STATUS_METHOD_NOT_ALLOWED),
     {"cgi_gateway_requests_total{status=\"405\"}"}},
    {"unreachable",
     answered(Answer::status_page, STATUS_INTERNAL_ERROR, Failure::unreachable),
     {S500, "cgi_gateway_failures_total{cause=\"unreachable\"}"}},
    {"reset",
     answered(Answer::status_page, STATUS_INTERNAL_ERROR, Failure::reset),
     {S500, "cgi_gateway_failures_total{cause=\"reset\"}"}},
    {"no_reply",
     answered(Answer::status_page, STATUS_INTERNAL_ERROR, Failure::no_reply),
     {S500, "cgi_gateway_failures_total{cause=\"no_reply\"}"}},
    {"no_memory",
     answered(Answer::status_header, STATUS_INTERNAL_ERROR, Failure::no_memory),
     {S500, "cgi_gateway_failures_total{cause=\"no_memory\"}"}},
    {"status_page", answered(Answer::figures), {}},
    {"ping", answered(Answer::pong), {}},
};

class Answers : public testing::TestWithParam<AnswerRow>
{
};

// Each answer adds one to its figures and to no other.
TEST_P(Answers, CountUnderTheirStatusAndCause)
{
    const AnswerRow &row = GetParam();
    Figures want = figures();
    for (const std::string &name : row.counted)
        want[name] += 2;
    count_answer(&row.flow);
    count_answer(&row.flow);
    EXPECT_EQ(figures(), want);
}

INSTANTIATE_TEST_SUITE_P(Figures, Answers, testing::ValuesIn(ANSWERS),
                         [](const testing::TestParamInfo<AnswerRow> &row) {
                             return std::string(row.param.what);
                         });

// Requests given up count unless they are the responder's own; refusals count apart.
TEST(Figures, GivenUpAndOverloadedCountApart)
{
    const Flow relayed = answered(Answer::none);
    const Flow status = answered(Answer::figures);
    count_given_up(&relayed);
    count_given_up(nullptr);
    count_given_up(&status);
    count_overloaded();
    const Figures got = figures();
    EXPECT_EQ(got.at("cgi_gateway_aborted_total"), 2U);
    EXPECT_EQ(got.at("cgi_gateway_overloaded_total"), 1U);
    EXPECT_EQ(got.at(S200), 0U);
}

// Three workers' slots summed, one of them counted by a forked child through the shared
// mapping; the supervisor's figures; the start time and the version.
TEST(Figures, SlotsOfEveryWorkerAreSummed)
{
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(open_figures(3));
    EXPECT_TRUE(open_figures(5)) << "a second open keeps the first mapping";
    const Flow ok = answered(Answer::ok);
    for (unsigned worker = 0; worker < 2; ++worker) {
        use_figures_slot(worker);
        for (unsigned i = 0; i <= worker; ++i)
            count_answer(&ok);
        note_in_hand(0, 10 + worker, 20 + worker, 1000 * (worker + 1), worker);
    }
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        use_figures_slot(2);
        for (int i = 0; i < 4; ++i)
            count_answer(&ok);
        note_in_hand(0, 12, 22, 3000, 2);
        _exit(0);
    }
    int child_status = 0;
    ASSERT_EQ(waitpid(child, &child_status, 0), child);
    note_workers_running(2);
    count_worker_restarted();
    const Figures got = figures();
    EXPECT_EQ(got.at(S200), 1U + 2U + 4U);
    EXPECT_EQ(got.at("cgi_gateway_connections"), 33U);
    EXPECT_EQ(got.at("cgi_gateway_requests"), 63U);
    EXPECT_EQ(got.at("cgi_gateway_body_bytes"), 6000U);
    EXPECT_EQ(got.at("cgi_gateway_waiting_for_room"), 3U);
    EXPECT_EQ(got.at("cgi_gateway_workers_running"), 2U);
    EXPECT_EQ(got.at("cgi_gateway_workers_restarted_total"), 1U);
    EXPECT_GE(got.at("cgi_gateway_start_time_seconds"), before);
    EXPECT_LE(got.at("cgi_gateway_start_time_seconds"),
              static_cast<std::uint64_t>(std::time(nullptr)));
    EXPECT_EQ(got.at(std::string("cgi_gateway_info{version=\"") + GATEWAY_VERSION + "\"}"), 1U);
}

// The page holds every figure, fits its capacity and the page of a status request, and a
// buffer too small for the longest page gets none.
TEST(Figures, PageIsWholeAndBounded)
{
    const Figures got = figures();
    EXPECT_EQ(got.size(), 19U);
    EXPECT_EQ(got.at("cgi_gateway_workers_running"), 1U);
    char small[64];
    EXPECT_EQ(render_figures(small, sizeof small), 0U);
    Page page{};
    Flow status{};
    begin_own_answer(&status, Answer::figures, "GET", 3);
    compose_answer(&status, &page);
    EXPECT_EQ(std::string(page.bytes, page.length),
              "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n" + render());
}

// Standard error goes to a memory file while a test looks at the journal's lines.
class JournalLines : public testing::Test
{
  protected:
    void SetUp() override
    {
        file_ = memfd_create("journal", 0);
        ASSERT_NE(file_, -1);
        saved_ = dup(STDERR_FILENO);
        ASSERT_EQ(dup2(file_, STDERR_FILENO), STDERR_FILENO);
    }
    void TearDown() override
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(file_);
    }
    // The lines written since the last look.
    std::string taken()
    {
        std::string lines;
        char buffer[4096];
        for (ssize_t n = 0; (n = pread(file_, buffer, sizeof buffer, seen_)) > 0; seen_ += n)
            lines.append(buffer, static_cast<std::size_t>(n));
        return lines;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
    off_t seen_ = 0;
};

std::string backend()
{
    const bool v6 = std::string(BACKEND_ADDRESS).find(':') != std::string::npos;
    return std::string("backend ") + (v6 ? "[" : "") + BACKEND_ADDRESS + (v6 ? "]" : "") + ":" +
           std::to_string(BACKEND_PORT) + ": ";
}

struct JournalStep {
    long at_ms;        // the loop's time
    Failure cause;     // none: the loop's tick alone
    int failures;      // answers of that cause at that time
    std::string lines; // what standard error gets
};

// At most one line per cause per ten seconds, with the count since its last line and the span
// it covers; the causes apart; a tick writes a line held back once it is due, and nothing
// when no failure is pending.
TEST_F(JournalLines, AtMostOnePerCausePerIntervalWithTheCountSinceTheLast)
{
    const std::string b = backend();
    const JournalStep steps[] = {
        {1000000, Failure::none, 0, ""},
        {1000000, Failure::unreachable, 1, b + "1 connection refused in the last 10 s\n"},
        {1001000, Failure::unreachable, 3, ""},
        {1001500, Failure::reset, 2, b + "1 connection reset in the last 10 s\n"},
        {1009999, Failure::unreachable, 1, ""},
        {1010000, Failure::unreachable, 1, b + "5 connections refused in the last 10 s\n"},
        {1012000, Failure::no_reply, 1,
         b + "1 connection reset in the last 10 s\n" + b +
             "1 connection closed without a reply in the last 10 s\n"},
        {1013000, Failure::no_memory, 2, "1 request body refused memory in the last 10 s\n"},
        {1015000, Failure::unreachable, 2, ""},
        {1025000, Failure::none, 0,
         b + "2 connections refused in the last 15 s\n" +
             "1 request body refused memory in the last 12 s\n"},
        {1040000, Failure::none, 0, ""},
        {1100000, Failure::unreachable, 1, b + "1 connection refused in the last 75 s\n"},
    };
    for (const JournalStep &step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at_ms));
        note_in_hand(step.at_ms, 0, 0, 0, 0);
        const Flow failed = answered(Answer::status_page, STATUS_INTERNAL_ERROR, step.cause);
        for (int i = 0; i < step.failures; ++i)
            count_answer(&failed);
        EXPECT_EQ(taken(), step.lines);
    }
    journal_totals();
    EXPECT_EQ(taken(), "stopping; since the start: " + b +
                           "9 connections refused, 2 connections reset, 1 connection closed "
                           "without a reply; 2 request bodies refused memory\n");
}

// Nothing failed: no line at all, not even at the stop; a line of a caller's goes as it is.
TEST_F(JournalLines, NothingWhenAllIsWell)
{
    const Flow ok = answered(Answer::ok);
    for (long at = 0; at < 60000; at += 5000) {
        note_in_hand(1000000 + at, 1, 1, 0, 0);
        count_answer(&ok);
    }
    journal_totals();
    EXPECT_EQ(taken(), "");
    journal_line("started");
    EXPECT_EQ(taken(), "started\n");
}

// A worker of several leaves the totals to its supervisor.
TEST_F(JournalLines, AWorkerOfSeveralWritesNoTotals)
{
    ASSERT_TRUE(open_figures(2));
    use_figures_slot(1);
    const Flow failed = answered(Answer::status_page, STATUS_INTERNAL_ERROR, Failure::reset);
    note_in_hand(1000000, 0, 0, 0, 0);
    count_answer(&failed);
    EXPECT_EQ(taken(), backend() + "1 connection reset in the last 10 s\n");
    journal_totals();
    EXPECT_EQ(taken(), "");
}

} // namespace
