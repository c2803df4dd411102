// Timing for the bench drivers: one clock, and one way to print what was measured.
// Both drivers print the same line per program, so bench/run reads them alike.
#pragma once

#include <algorithm>
#include <cstdio>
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

// One line: mean, median and minimum microseconds per request (samples gets sorted).
inline void print_summary(std::vector<double> *samples)
{
    std::vector<double> &s = *samples;
    std::sort(s.begin(), s.end());
    double sum = 0;
    for (const double x : s)
        sum += x;
    const std::size_t n = s.size();
    const double median = n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    std::printf("%.1f %.1f %.1f\n", sum / static_cast<double>(n), median, s.front());
}

} // namespace bench
