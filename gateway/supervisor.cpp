// The supervisor of the responder's workers: forks, back-off, stop, and the counts that the
// workers share.
#include "supervisor.h"

#include "build_config.h"
#include "figures.h"
#include "journal.h"
#include "sandbox.h"
#include "workers.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace
{

// A worker that dies sooner than this after its start is failing at its start: it is started
// again after a delay that doubles with each such death in a row, from FIRST_DELAY_MS up to
// LONGEST_DELAY_MS, so that a worker that cannot start costs a few forks a second at most.
// One that served longer is started again at once.
constexpr long QUICK_DEATH_MS = 1000;
constexpr long FIRST_DELAY_MS = 100;
constexpr long LONGEST_DELAY_MS = 10000;
// How soon a worker that left accepting looks at its share again.
constexpr int SHARE_CHECK_MS = 20;

// What the workers share, mapped before the first fork: the connections each holds now and
// whether a process has written the start line.
struct Shared {
    std::atomic<std::uint32_t> started;
    std::atomic<std::uint32_t> held[MOST_WORKERS];
};

// One worker's place in the supervisor's table.
struct Worker {
    long started_ms;     // when the running one was forked
    long restart_ms;     // when one is to be forked again; -1 for never
    pid_t pid;           // 0 while none runs in this place
    unsigned quick_ends; // deaths in a row within QUICK_DEATH_MS of the start
};

Shared *shared = nullptr;
unsigned total = 1;
unsigned place = 0; // this worker's place in the table
bool left_accepting = false;
Worker table[MOST_WORKERS];

long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Room for one line of the supervisor's; a longer one is cut.
constexpr std::size_t LINE_ROOM = 256;

// The line that snprintf wrote into `line` of LINE_ROOM (its result n), its NUL replaced by a
// line end, written on standard error.
void say(char *line, int n)
{
    if (n < 0)
        return;
    const std::size_t length =
        static_cast<std::size_t>(n) < LINE_ROOM ? static_cast<std::size_t>(n) : LINE_ROOM - 1;
    line[length] = '\n';
    (void)!write(STDERR_FILENO, line, length + 1);
}

// Forks the worker of place i; in the child returns true with its signals as the responder
// expects them. False in the supervisor, also when the fork failed (it is tried again later).
bool fork_worker(unsigned i, const sigset_t *worker_mask, pid_t supervisor)
{
    const pid_t pid = fork();
    if (pid == 0) {
        place = i;
        use_figures_slot(i);
        // A worker whose supervisor is killed stops as at SIGTERM, answering what it holds.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != supervisor)
            _exit(0);
        (void)sigprocmask(SIG_SETMASK, worker_mask, nullptr);
        return true;
    }
    Worker &w = table[i];
    if (pid < 0) {
        char line[LINE_ROOM];
        say(line, std::snprintf(line, LINE_ROOM,
                                "cgi-gateway: cannot start worker %u (%s); trying again in %ld ms",
                                i + 1, strerrordesc_np(errno), FIRST_DELAY_MS));
        w.restart_ms = now_ms() + FIRST_DELAY_MS;
        return false;
    }
    if (w.started_ms != 0)
        count_worker_restarted();
    w.pid = pid;
    w.started_ms = now_ms();
    w.restart_ms = -1;
    return false;
}

// What ended the worker, for its line.
void describe_end(int status, char *text, std::size_t capacity)
{
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        std::snprintf(text, capacity, "was killed by SIG%s", name == nullptr ? "?" : name);
    } else {
        std::snprintf(text, capacity, "exited with status %d", WEXITSTATUS(status));
    }
}

// A worker has ended: its place is freed, and unless it stopped cleanly or the responder is
// stopping, its replacement is due at once or after its back-off.
void on_worker_end(pid_t pid, int status, bool stopping)
{
    unsigned i = 0;
    while (i < total && table[i].pid != pid)
        ++i;
    if (i == total)
        return;
    Worker &w = table[i];
    w.pid = 0;
    shared->held[i].store(0, std::memory_order_relaxed);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char line[LINE_ROOM];
    if (stopping || clean) {
        if (!stopping)
            say(line, std::snprintf(line, LINE_ROOM, "cgi-gateway: worker %u (pid %d) stopped",
                                    i + 1, static_cast<int>(pid)));
        return;
    }
    const long now = now_ms();
    const long lived = now - w.started_ms;
    w.quick_ends = lived < QUICK_DEATH_MS ? w.quick_ends + 1 : 0;
    long delay = 0;
    if (w.quick_ends > 0) {
        delay = FIRST_DELAY_MS;
        for (unsigned k = 1; k < w.quick_ends && delay < LONGEST_DELAY_MS; ++k)
            delay *= 2;
        delay = delay < LONGEST_DELAY_MS ? delay : LONGEST_DELAY_MS;
    }
    w.restart_ms = now + delay;
    char end[64];
    describe_end(status, end, sizeof end);
    if (delay == 0)
        say(line,
            std::snprintf(line, LINE_ROOM,
                          "cgi-gateway: worker %u (pid %d) %s after %ld ms; starting it again",
                          i + 1, static_cast<int>(pid), end, lived));
    else
        say(line, std::snprintf(line, LINE_ROOM,
                                "cgi-gateway: worker %u (pid %d) %s after %ld ms, %u times in a "
                                "row within a second of its start; starting it again in %ld ms",
                                i + 1, static_cast<int>(pid), end, lived, w.quick_ends, delay));
}

// Forks every worker that is due; the time until the next one that is not, or -1.
long start_due_workers(const sigset_t *worker_mask, pid_t supervisor, bool *in_worker)
{
    long next = -1;
    for (unsigned i = 0; i < total; ++i) {
        Worker &w = table[i];
        if (w.pid != 0 || w.restart_ms < 0)
            continue;
        const long now = now_ms();
        if (w.restart_ms <= now) {
            if (fork_worker(i, worker_mask, supervisor)) {
                *in_worker = true;
                return -1;
            }
            if (w.restart_ms < 0)
                continue;
        }
        const long wait = w.restart_ms - now_ms();
        const long bounded = wait > 0 ? wait : 0;
        if (next < 0 || bounded < next)
            next = bounded;
    }
    return next;
}

// The workers running now, noted for the figures; whether any runs or is due to be started
// again.
bool any_worker(bool stopping)
{
    unsigned running = 0;
    bool due = false;
    for (unsigned i = 0; i < total; ++i) {
        running += table[i].pid != 0 ? 1 : 0;
        due = due || (!stopping && table[i].restart_ms >= 0);
    }
    note_workers_running(running);
    return running > 0 || due;
}

} // namespace

bool supervise(unsigned workers, int *exit_status)
{
    *exit_status = 1;
    total = workers;
    // 1. Signals: the stopping ones and SIGCHLD are taken by the one wait below, so they are
    // held back; those a responder ignores are ignored here too. A worker gets the mask it had
    // with the stopping signals held, as its loop lets them through only while it waits.
    const int stopping[] = {SIGTERM, SIGINT, SIGQUIT};
    const int ignored[] = {SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};
    sigset_t waited;
    sigemptyset(&waited);
    for (const int s : stopping)
        sigaddset(&waited, s);
    sigset_t worker_mask;
    if (sigprocmask(SIG_BLOCK, &waited, &worker_mask) != 0)
        return false;
    for (const int s : stopping)
        sigaddset(&worker_mask, s);
    sigaddset(&waited, SIGCHLD);
    for (const int s : ignored) {
        if (signal(s, SIG_IGN) == SIG_ERR)
            return false;
    }
    if (sigprocmask(SIG_BLOCK, &waited, nullptr) != 0)
        return false;

    // 2. The counts the workers share and their figures, then the supervisor's own
    // confinement, which every worker inherits and narrows.
    (void)open_figures(total);
    void *room =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
        char line[LINE_ROOM];
        say(line, std::snprintf(line, LINE_ROOM,
                                "cgi-gateway: cannot map the workers' shared counts (%s)",
                                strerrordesc_np(errno)));
        return false;
    }
    shared = new (room) Shared{};
    const pid_t supervisor = getpid();
    (void)confine_supervisor(BACKEND_PORT);

    // 3. Every worker at once, then each replaced as it dies, until the stop.
    for (unsigned i = 0; i < total; ++i)
        table[i] = Worker{};
    bool stopping_now = false;
    for (;;) {
        bool in_worker = false;
        const long next =
            stopping_now ? -1 : start_due_workers(&worker_mask, supervisor, &in_worker);
        if (in_worker)
            return true;
        if (!any_worker(stopping_now)) {
            journal_totals();
            *exit_status = 0;
            return false;
        }
        siginfo_t info{};
        int s = 0;
        if (next < 0) {
            s = sigwaitinfo(&waited, &info);
        } else {
            const timespec limit{next / 1000, (next % 1000) * 1000000};
            s = sigtimedwait(&waited, &info, &limit);
        }
        if (s == SIGTERM || s == SIGINT || s == SIGQUIT) {
            stopping_now = true;
            for (unsigned i = 0; i < total; ++i) {
                if (table[i].pid != 0)
                    (void)kill(table[i].pid, s);
            }
        }
        // SIGCHLD merges the ends of several workers: each is reaped here, whatever woke.
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0)
            on_worker_end(ended, status, stopping_now);
    }
}

unsigned worker_total()
{
    return total;
}

std::size_t body_memory_share()
{
    return static_cast<std::size_t>(BODY_MEMORY_CAP / total);
}

bool over_connection_share(std::size_t held)
{
    if (shared == nullptr)
        return false;
    shared->held[place].store(static_cast<std::uint32_t>(held), std::memory_order_relaxed);
    std::size_t sum = 0;
    for (unsigned i = 0; i < total; ++i)
        sum += shared->held[i].load(std::memory_order_relaxed);
    // Out past the share and a quarter (and one), back in at the share: the worker with the
    // fewest connections is always at or under the share, so some worker always accepts.
    const std::size_t share = (sum + total - 1) / total;
    left_accepting = left_accepting ? held > share : held > share + 1 + share / 4;
    return left_accepting;
}

int share_checked_wait(int wait_ms)
{
    if (!left_accepting)
        return wait_ms;
    return wait_ms < 0 || wait_ms > SHARE_CHECK_MS ? SHARE_CHECK_MS : wait_ms;
}

bool first_to_start()
{
    return shared == nullptr || shared->started.exchange(1, std::memory_order_relaxed) == 0;
}
