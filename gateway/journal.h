// Journal: the responder's lines on standard error, never one per request. Owns the backend
// failure lines: at most one per cause per JOURNAL_INTERVAL_MS, shared by every worker, each with
// the count since the cause's last line, nothing while all is well, and the totals at the stop.
#pragma once

#include <cstddef>
#include <cstdint>

enum class Failure : std::uint8_t;

inline constexpr long JOURNAL_INTERVAL_MS = 10000;
// Room for the longest line, the totals: its words, an IPv6 address and four 20-digit counts.
inline constexpr std::size_t JOURNAL_LINE_CAPACITY = 512;
inline constexpr std::size_t JOURNAL_CAUSES = 4;

// Per cause: when its last line was written (0: never) and its count at that line. They live
// in the figures' shared mapping, so that the workers of one responder share one rate limit.
struct JournalMarks {
    std::int64_t last_line_ms[JOURNAL_CAUSES];
    std::uint64_t reported[JOURNAL_CAUSES];
};

// Writes text and a line end to standard error in one write, unless it is too long.
void journal_line(const char *text);

// The line due for `cause` at the loop's time now_ms, if any, to out (JOURNAL_LINE_CAPACITY
// bytes, zero-terminated): one is due when a failure of the cause has been counted since its
// last line and that line is JOURNAL_INTERVAL_MS old, or there was none. Returns its length, or
// 0 when no line is due.
std::size_t failure_line(Failure cause, long now_ms, char *out);

// A failure of `cause` has been counted: its line, when one is due, goes to standard error.
void journal_failure(Failure cause, long now_ms);

// The loop's time has moved on: lines held back by the rate limit go once they are due.
void journal_tick(long now_ms);

// The totals of every cause since the start, to out (JOURNAL_LINE_CAPACITY bytes); 0 when no
// failure was ever counted.
std::size_t totals_line(char *out);

// At the stop: the totals line, if any, unless this process is one worker of several.
void journal_totals();
