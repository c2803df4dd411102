// Test seam preloaded into the sample backend (LD_PRELOAD): its clocks run FAST_CLOCK_SPEEDUP
// times as fast as real time and its poll() waits that much less, so that a test sees what the
// backend does after half a minute of silence in about a second.
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace
{

std::int64_t speedup()
{
    static const std::int64_t factor = [] {
        const char *text = std::getenv("FAST_CLOCK_SPEEDUP");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
        return static_cast<std::int64_t>(value > 1 ? value : 1);
    }();
    return factor;
}

constexpr std::int64_t NS_PER_S = 1000000000;

std::int64_t to_ns(const timespec &t)
{
    return t.tv_sec * NS_PER_S + t.tv_nsec;
}

} // namespace

// Each clock's time since its first reading here, multiplied. The real reading is the system
// call's, since the C library's own clock_gettime is the name this file replaces.
extern "C" int clock_gettime(clockid_t clock, timespec *out)
{
    constexpr int CLOCKS = 16;
    static std::int64_t origin[CLOCKS] = {};
    static bool known[CLOCKS] = {};
    timespec real = {};
    const auto result = static_cast<int>(syscall(SYS_clock_gettime, clock, &real));
    if (result != 0 || clock < 0 || clock >= CLOCKS)
        return result;
    const std::int64_t now = to_ns(real);
    if (!known[clock]) {
        known[clock] = true;
        origin[clock] = now;
    }
    const std::int64_t fast = origin[clock] + (now - origin[clock]) * speedup();
    out->tv_sec = fast / NS_PER_S;
    out->tv_nsec = fast % NS_PER_S;
    return 0;
}

// A wait of T milliseconds on the fast clock is T / speedup of real time, rounded up so that a
// deadline is never woken for early.
extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms)
{
    if (timeout_ms < 0)
        return ppoll(fds, count, nullptr, nullptr);
    const std::int64_t real_ns = (timeout_ms * (NS_PER_S / 1000) + speedup() - 1) / speedup();
    const timespec wait = {real_ns / NS_PER_S, real_ns % NS_PER_S};
    return ppoll(fds, count, &wait, nullptr);
}
