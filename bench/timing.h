// What the bench drivers share: one clock, one way to print what was measured, and one reader
// of their numeric flags. Both print the same line per program, so bench/run reads them alike.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <ctime>
#include <vector>

namespace bench
{

inline double now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One line: mean, median and minimum microseconds per request (samples gets sorted); with cpu,
// the same three of the CPU time per request after them.
inline void print_summary(std::vector<double> *samples, std::vector<double> *cpu = nullptr)
{
    for (std::vector<double> *figures : {samples, cpu}) {
        if (figures == nullptr)
            continue;
        std::vector<double> &s = *figures;
        std::sort(s.begin(), s.end());
        double sum = 0;
        for (const double x : s)
            sum += x;
        const std::size_t n = s.size();
        const double median = n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
        std::printf("%s%.1f %.1f %.1f", figures == samples ? "" : " ", sum / static_cast<double>(n),
                    median, s.front());
    }
    std::printf("\n");
}

// A whole decimal number from 0 to max in *value; false for anything else.
inline bool whole_number(const char *text, long max, long *value)
{
    char *end = nullptr;
    errno = 0;
    *value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= 0 && *value <= max;
}

} // namespace bench
