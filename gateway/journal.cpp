// The journal's lines: the rate limit of the backend failures and the writes to standard error.
#include "journal.h"

#include "build_config.h"
#include "figures.h"
#include "flow.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace
{

// What a line says of each cause, in Failure's order from unreachable, for one and for more.
// The backend's causes follow its address; the memory for the bodies is the responder's own.
struct CauseText {
    const char *one;
    const char *more;
};
constexpr CauseText CAUSE_TEXTS[JOURNAL_CAUSES] = {
    {"connection refused", "connections refused"},
    {"connection reset", "connections reset"},
    {"connection closed without a reply", "connections closed without a reply"},
    {"request body refused memory", "request bodies refused memory"}};
constexpr std::size_t MEMORY = JOURNAL_CAUSES - 1;
static_assert(static_cast<std::size_t>(Failure::no_memory) == JOURNAL_CAUSES);

const char *cause_text(std::size_t cause, std::uint64_t count)
{
    return count == 1 ? CAUSE_TEXTS[cause].one : CAUSE_TEXTS[cause].more;
}

// The backend as a line names it; an IPv6 address in brackets.
constexpr bool is_ipv6(const char *address)
{
    for (const char *p = address; *p != '\0'; ++p) {
        if (*p == ':')
            return true;
    }
    return false;
}
constexpr const char *OPEN = is_ipv6(BACKEND_ADDRESS) ? "[" : "";
constexpr const char *CLOSE = is_ipv6(BACKEND_ADDRESS) ? "]" : "";

// How often the loop's ticks look for lines held back.
constexpr long TICK_MS = 1000;
long last_tick_ms = 0;

// The compiler's atomic operations, as in the figures: std::atomic_ref's alignment check would
// link the library's assertion reporter into every CGI process.
std::int64_t load_time(const std::int64_t &mark)
{
    return __atomic_load_n(&mark, __ATOMIC_RELAXED);
}

std::size_t cause_index(Failure cause)
{
    return static_cast<std::size_t>(cause) - 1;
}

// The length of what snprintf wrote to a line of JOURNAL_LINE_CAPACITY, cut as it was cut.
std::size_t written(int n)
{
    return n < 0                                                 ? 0
           : static_cast<std::size_t>(n) < JOURNAL_LINE_CAPACITY ? static_cast<std::size_t>(n)
                                                                 : JOURNAL_LINE_CAPACITY - 1;
}

} // namespace

void journal_line(const char *text)
{
    char line[JOURNAL_LINE_CAPACITY + 1];
    const std::size_t length = std::strlen(text);
    if (length >= sizeof line)
        return;
    std::memcpy(line, text, length + 1);
    line[length] = '\n';
    // Standard error may be gone or full: the line is lost, never waited for.
    (void)!write(STDERR_FILENO, line, length + 1);
}

std::size_t failure_line(Failure cause, long now_ms, char *out)
{
    JournalMarks *marks = journal_marks();
    const std::size_t i = cause_index(cause);
    // 1. Due: a failure since the last line, and that line old enough or none.
    const std::uint64_t counted = failures_counted(cause);
    std::uint64_t &reported = marks->reported[i];
    std::int64_t last = load_time(marks->last_line_ms[i]);
    const std::uint64_t since = counted - __atomic_load_n(&reported, __ATOMIC_RELAXED);
    if (since == 0 || (last != 0 && now_ms - last < JOURNAL_INTERVAL_MS))
        return 0;
    // 2. One process of several takes the line; the others see the mark moved.
    if (!__atomic_compare_exchange_n(&marks->last_line_ms[i], &last, std::int64_t{now_ms}, false,
                                     __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return 0;
    __atomic_store_n(&reported, counted, __ATOMIC_RELAXED);
    // 3. The span the count covers: the interval, or longer when the failures came slowly.
    const long span_ms =
        last == 0 || now_ms - last < JOURNAL_INTERVAL_MS ? JOURNAL_INTERVAL_MS : now_ms - last;
    const char *text = cause_text(i, since);
    const long seconds = span_ms / 1000;
    if (i == MEMORY)
        return written(std::snprintf(out, JOURNAL_LINE_CAPACITY, "%" PRIu64 " %s in the last %ld s",
                                     since, text, seconds));
    return written(std::snprintf(out, JOURNAL_LINE_CAPACITY,
                                 "backend %s%s%s:%d: %" PRIu64 " %s in the last %ld s", OPEN,
                                 BACKEND_ADDRESS, CLOSE, BACKEND_PORT, since, text, seconds));
}

void journal_failure(Failure cause, long now_ms)
{
    char line[JOURNAL_LINE_CAPACITY];
    if (failure_line(cause, now_ms, line) > 0)
        journal_line(line);
}

void journal_tick(long now_ms)
{
    if (now_ms - last_tick_ms < TICK_MS)
        return;
    last_tick_ms = now_ms;
    for (std::size_t i = 0; i < JOURNAL_CAUSES; ++i)
        journal_failure(static_cast<Failure>(i + 1), now_ms);
}

std::size_t totals_line(char *out)
{
    std::uint64_t totals[JOURNAL_CAUSES];
    std::uint64_t all = 0;
    for (std::size_t i = 0; i < JOURNAL_CAUSES; ++i) {
        totals[i] = failures_counted(static_cast<Failure>(i + 1));
        all += totals[i];
    }
    if (all == 0)
        return 0;
    return written(std::snprintf(out, JOURNAL_LINE_CAPACITY,
                                 "stopping; since the start: backend %s%s%s:%d: %" PRIu64
                                 " %s, %" PRIu64 " %s, %" PRIu64 " %s; %" PRIu64 " %s",
                                 OPEN, BACKEND_ADDRESS, CLOSE, BACKEND_PORT, totals[0],
                                 cause_text(0, totals[0]), totals[1], cause_text(1, totals[1]),
                                 totals[2], cause_text(2, totals[2]), totals[3],
                                 cause_text(3, totals[3])));
}

void journal_totals()
{
    char line[JOURNAL_LINE_CAPACITY];
    if (writes_totals() && totals_line(line) > 0)
        journal_line(line);
}
