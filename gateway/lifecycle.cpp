// The responder's start line on standard error.
#include "lifecycle.h"

#include "backend_connector.h"
#include "build_config.h"
#include "supervisor.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{

// Composes one line of plain text from the build's constants and the caller's facts, then sends it
// with a single write. write_start_line gates on first_to_start and gathers the facts, start_line
// formats them into the caller's buffer, and confinement_text supplies the last field.
constexpr unsigned long long MIB = 1024ULL * 1024;

// What the confinement is, or why a part of it is missing.
const char *confinement_text(const Confinement &c, char *out, std::size_t room)
{
    if (GATEWAY_SANDBOX_ENABLED == 0)
        return "none (built without the sandbox)";
    const char *filter = c.seccomp ? "seccomp" : "no seccomp (the kernel refused the filter)";
    // landlock_abi is above 0 only once the ruleset is in force; kernel_landlock_abi alone above 0
    // means the kernel offers Landlock but installing it failed.
    if (c.landlock_abi > 0)
        std::snprintf(out, room, "%s and Landlock ABI %d", filter, c.landlock_abi);
    else if (c.kernel_landlock_abi > 0)
        std::snprintf(out, room, "%s; Landlock ABI %d refused its ruleset", filter,
                      c.kernel_landlock_abi);
    else
        std::snprintf(out, room, "%s; no Landlock (not in this kernel, or its calls refused)",
                      filter);
    // Callers must use the returned pointer, since the build without the sandbox returns a literal
    // and leaves out unwritten.
    return out;
}

} // namespace

std::size_t start_line(char *out, std::size_t room, unsigned workers, std::size_t capacity,
                       const Confinement &confinement, int sources)
{
    char processes[48];
    char budget[64];
    char confined[128];
    if (workers == 1) {
        std::snprintf(processes, sizeof processes, "1 process");
        std::snprintf(budget, sizeof budget, "%llu MiB", BODY_MEMORY_CAP / MIB);
    } else {
        std::snprintf(processes, sizeof processes, "%u workers", workers);
        // workers must not be 0 here. A 64 MiB cap gives 4 workers "16 MiB" each, but 3 workers
        // "21845 KiB", rounded down.
        const unsigned long long share = BODY_MEMORY_CAP / workers;
        if (share % MIB == 0)
            std::snprintf(budget, sizeof budget, "%llu MiB (%llu MiB a worker)",
                          BODY_MEMORY_CAP / MIB, share / MIB);
        else
            std::snprintf(budget, sizeof budget, "%llu MiB (%llu KiB a worker)",
                          BODY_MEMORY_CAP / MIB, share / 1024);
    }
    // Only an IPv6 address contains a colon; brackets keep its port distinct, as in [::1]:8080.
    const bool v6 = std::strchr(BACKEND_ADDRESS, ':') != nullptr;
    const int n = std::snprintf(
        out, room,
        "cgi-gateway: version %s started, %s, %zu connections and %zu requests %s, body memory "
        "%s, backend %s%s%s:%d from %d source address%s, confinement: %s",
        GATEWAY_VERSION, processes, capacity, capacity, workers == 1 ? "at once" : "a worker",
        budget, v6 ? "[" : "", BACKEND_ADDRESS, v6 ? "]" : "", BACKEND_PORT, sources,
        sources == 1 ? "" : "es", confinement_text(confinement, confined, sizeof confined));
    if (n < 0)
        return 0;
    // snprintf returns the untruncated length, so a cut line reports room - 1, the characters
    // really stored; room must be at least 1.
    return static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

void write_start_line(std::size_t capacity, const Confinement &confinement)
{
    if (!first_to_start())
        return;
    char line[512];
    const std::size_t n = start_line(line, sizeof line - 1, worker_total(), capacity, confinement,
                                     plan_backend_sources());
    // The line end replaces the terminating zero, so the write is bounded by n + 1, at most 511
    // bytes.
    line[n] = '\n';
    (void)!write(STDERR_FILENO, line, n + 1);
}
