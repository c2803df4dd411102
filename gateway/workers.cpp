// The worker count from GATEWAY_WORKERS, and the CPUs that "auto" counts: the affinity mask and
// the cgroup's CPU quota.
#include "workers.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The decimal number at the start of s (digits only, no sign or blank); false when there is
// none or it is too large. *end is the first byte after it.
bool leading_number(const char *s, unsigned long long *value, const char **end)
{
    unsigned long long n = 0;
    const char *p = s;
    while (*p >= '0' && *p <= '9') {
        if (n > (~0ULL - 9) / 10)
            return false;
        n = n * 10 + static_cast<unsigned long long>(*p - '0');
        ++p;
    }
    *value = n;
    *end = p;
    return p != s;
}

// Blanks and line ends only from here on.
bool only_blanks(const char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n')
        ++s;
    return *s == '\0';
}

// quota / period, rounded up; 0 for a period of 0.
unsigned quota_cpus(unsigned long long quota, unsigned long long period)
{
    if (period == 0 || quota == 0)
        return 0;
    const unsigned long long cpus = (quota + period - 1) / period;
    return cpus > MOST_WORKERS ? MOST_WORKERS : static_cast<unsigned>(cpus);
}

// Field i (0-based, separated by single blanks) of the line [line, line_end) as [*from, *to).
bool field(const char *line, const char *line_end, int i, const char **from, const char **to)
{
    const char *p = line;
    for (int k = 0; k < i; ++k) {
        p = static_cast<const char *>(std::memchr(p, ' ', static_cast<std::size_t>(line_end - p)));
        if (p == nullptr)
            return false;
        ++p;
    }
    const void *blank = std::memchr(p, ' ', static_cast<std::size_t>(line_end - p));
    *from = p;
    *to = blank == nullptr ? line_end : static_cast<const char *>(blank);
    return true;
}

bool equals(const char *from, const char *to, const char *word)
{
    const std::size_t n = std::strlen(word);
    return static_cast<std::size_t>(to - from) == n && std::memcmp(from, word, n) == 0;
}

// Whether the comma-separated list [from, to) holds `word`.
bool listed(const char *from, const char *to, const char *word)
{
    while (from < to) {
        const void *comma = std::memchr(from, ',', static_cast<std::size_t>(to - from));
        const char *item_end = comma == nullptr ? to : static_cast<const char *>(comma);
        if (equals(from, item_end, word))
            return true;
        from = item_end + 1;
    }
    return false;
}

struct Span {
    const char *from;
    const char *to;
};

// The root and mount point of the first mount of the v1 cpu controller (v2 false) or of the
// unified hierarchy (v2 true) in mountinfo.
bool find_mount(const char *mountinfo, bool v2, Span *root, Span *point)
{
    for (const char *line = mountinfo; *line != '\0';) {
        const char *newline = std::strchr(line, '\n');
        const char *end = newline == nullptr ? line + std::strlen(line) : newline;
        // After the optional fields, " - " then the file system type, the source and the
        // super block's options.
        const char *dash = std::strstr(line, " - ");
        Span type{};
        Span options{};
        if (dash != nullptr && dash < end && field(dash + 3, end, 0, &type.from, &type.to) &&
            field(dash + 3, end, 2, &options.from, &options.to) &&
            (v2 ? equals(type.from, type.to, "cgroup2")
                : equals(type.from, type.to, "cgroup") &&
                      listed(options.from, options.to, "cpu")) &&
            field(line, end, 3, &root->from, &root->to) &&
            field(line, end, 4, &point->from, &point->to))
            return true;
        line = newline == nullptr ? end : newline + 1;
    }
    return false;
}

// This process's cgroup path in the v1 cpu hierarchy or the unified one, from /proc/self/cgroup
// ("ID:CONTROLLERS:PATH" lines, the unified one "0::PATH").
bool find_path(const char *cgroups, bool v2, Span *path)
{
    for (const char *line = cgroups; *line != '\0';) {
        const char *newline = std::strchr(line, '\n');
        const char *end = newline == nullptr ? line + std::strlen(line) : newline;
        const void *first = std::memchr(line, ':', static_cast<std::size_t>(end - line));
        const char *controllers = first == nullptr ? end : static_cast<const char *>(first) + 1;
        const void *second =
            controllers < end
                ? std::memchr(controllers, ':', static_cast<std::size_t>(end - controllers))
                : nullptr;
        if (second != nullptr) {
            const char *colon = static_cast<const char *>(second);
            const bool wanted = v2 ? equals(line, controllers, "0:") && colon == controllers
                                   : listed(controllers, colon, "cpu");
            if (wanted) {
                *path = Span{colon + 1, end};
                return true;
            }
        }
        line = newline == nullptr ? end : newline + 1;
    }
    return false;
}

// Reads a small file whole into text (NUL-ended); false when it cannot.
bool read_small_file(const char *name, char *text, std::size_t capacity)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    std::size_t got = 0;
    while (got + 1 < capacity) {
        const ssize_t r = read(fd, text + got, capacity - 1 - got);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    close(fd);
    text[got] = '\0';
    return got > 0;
}

// The limit the quota files in `folder` set, 0 when none.
unsigned folder_limit(const char *folder, bool v2)
{
    char name[600];
    char quota[64];
    char period[64];
    if (v2) {
        std::snprintf(name, sizeof name, "%s/cpu.max", folder);
        return read_small_file(name, quota, sizeof quota) ? cpus_of_cpu_max(quota) : 0;
    }
    std::snprintf(name, sizeof name, "%s/cpu.cfs_quota_us", folder);
    if (!read_small_file(name, quota, sizeof quota))
        return 0;
    std::snprintf(name, sizeof name, "%s/cpu.cfs_period_us", folder);
    return read_small_file(name, period, sizeof period) ? cpus_of_cfs(quota, period) : 0;
}

// Room for /proc/self/mountinfo, which lists every mount of the process's namespace.
char mountinfo_text[256 * 1024];
char cgroup_text[8 * 1024];

} // namespace

unsigned worker_count(const char *text, unsigned cpus)
{
    if (text == nullptr)
        return 1;
    if (std::strcmp(text, "auto") == 0)
        return cpus == 0 ? 1 : cpus > MOST_WORKERS ? MOST_WORKERS : cpus;
    unsigned long long n = 0;
    const char *end = nullptr;
    if (!leading_number(text, &n, &end) || *end != '\0' || n < 1 || n > MOST_WORKERS)
        return 0;
    return static_cast<unsigned>(n);
}

unsigned cpus_of_cpu_max(const char *text)
{
    unsigned long long quota = 0;
    unsigned long long period = 0;
    const char *end = nullptr;
    if (!leading_number(text, &quota, &end) || *end != ' ' ||
        !leading_number(end + 1, &period, &end) || !only_blanks(end))
        return 0;
    return quota_cpus(quota, period);
}

unsigned cpus_of_cfs(const char *quota, const char *period)
{
    unsigned long long q = 0;
    unsigned long long p = 0;
    const char *end = nullptr;
    if (!leading_number(quota, &q, &end) || !only_blanks(end) ||
        !leading_number(period, &p, &end) || !only_blanks(end))
        return 0;
    return quota_cpus(q, p);
}

CpuCgroup find_cpu_cgroup(const char *mountinfo, const char *cgroups)
{
    CpuCgroup found{};
    for (int pass = 0; pass < 2; ++pass) {
        const bool v2 = pass == 1;
        Span root{};
        Span point{};
        Span path{};
        if (!find_mount(mountinfo, v2, &root, &point) || !find_path(cgroups, v2, &path))
            continue;
        // The path below the mount's root; a path outside it (another namespace's view) is
        // the mount point itself.
        const auto root_length = static_cast<std::size_t>(root.to - root.from);
        const auto path_length = static_cast<std::size_t>(path.to - path.from);
        Span below{path.to, path.to};
        if (root_length == 1)
            below.from = path.from;
        else if (path_length >= root_length &&
                 std::memcmp(path.from, root.from, root_length) == 0 &&
                 (path_length == root_length || path.from[root_length] == '/'))
            below.from = path.from + root_length;
        const auto point_length = static_cast<std::size_t>(point.to - point.from);
        auto below_length = static_cast<std::size_t>(below.to - below.from);
        if (below_length == 1) // "/": the mount point itself
            below_length = 0;
        if (point_length + below_length >= sizeof found.folder)
            continue;
        std::memcpy(found.folder, point.from, point_length);
        std::memcpy(found.folder + point_length, below.from, below_length);
        found.folder[point_length + below_length] = '\0';
        found.mount_length = point_length;
        found.v2 = v2;
        found.found = true;
        return found;
    }
    return found;
}

unsigned cgroup_cpu_limit(const CpuCgroup &cgroup)
{
    if (!cgroup.found)
        return 0;
    char folder[sizeof cgroup.folder];
    std::memcpy(folder, cgroup.folder, sizeof folder);
    unsigned limit = 0;
    for (;;) {
        const unsigned here = folder_limit(folder, cgroup.v2);
        if (here != 0 && (limit == 0 || here < limit))
            limit = here;
        char *slash = std::strrchr(folder, '/');
        if (slash == nullptr || static_cast<std::size_t>(slash - folder) < cgroup.mount_length)
            return limit;
        *slash = '\0';
    }
}

unsigned available_cpus()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    long cpus = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask)
                                                              : sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1)
        cpus = 1;
    if (read_small_file("/proc/self/mountinfo", mountinfo_text, sizeof mountinfo_text) &&
        read_small_file("/proc/self/cgroup", cgroup_text, sizeof cgroup_text)) {
        const unsigned limit = cgroup_cpu_limit(find_cpu_cgroup(mountinfo_text, cgroup_text));
        if (limit != 0 && limit < cpus)
            cpus = limit;
    }
    return static_cast<unsigned>(cpus);
}

unsigned configured_workers()
{
    const char *text = std::getenv("GATEWAY_WORKERS");
    const bool automatic = text != nullptr && std::strcmp(text, "auto") == 0;
    const unsigned count = worker_count(text, automatic ? available_cpus() : 1);
    if (count == 0) {
        char line[256];
        const int n = std::snprintf(line, sizeof line,
                                    "cgi-gateway: GATEWAY_WORKERS is '%.64s': give a number of "
                                    "workers from 1 to %u, or auto\n",
                                    text, MOST_WORKERS);
        (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    }
    return count;
}
