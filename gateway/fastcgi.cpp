// The responder's event loop: the listener, accept and its pause, the signals and the stop,
// and the reservation of the tables that its connections and requests live in.
#include "fastcgi.h"

#include "build_config.h"
#include "fastcgi_connection.h"
#include "figures.h"
#include "journal.h"
#include "lifecycle.h"
#include "sandbox.h"
#include "supervisor.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

namespace
{

// Each request and each connection holds a descriptor (a backend's, its own); these are the
// process's own (the standard three, the epoll set) and a margin.
constexpr std::size_t OWN_DESCRIPTORS = 8;
// One source address reaches the backend over at most some 64,000 ports at once, so more
// requests than this could never all be connected.
constexpr std::size_t MOST_CONNECTIONS = 65536;
// Events taken from one wait.
constexpr int EVENT_BATCH = 256;
constexpr std::uint64_t LISTENER_TAG = UINT64_MAX;
constexpr std::uint64_t LISTENER_HANGUP_TAG = UINT64_MAX - 1;
// How long accepting pauses once it ran out of descriptors or memory, unless something
// happens first: a close elsewhere in the system may end the shortage as well as one here.
constexpr int PAUSE_MS = 100;
// How long a stop leaves idle connections open: a server that keeps its connections may be
// sending a request on one, and a close then would lose it. A request taken meanwhile is its
// connection's last, which closes right after the answer, when the server looks for it.
constexpr long LINGER_MS = 100;

struct Loop {
    Tables tables;
    int epoll;
    sigset_t idle_mask; // the signal mask while waiting: the stopping signals let through
    bool listen;
    bool listening;
    int hangup_watch; // a copy of the listening socket, watched for its hang-up alone; else -1
    std::size_t waiting_seen; // the budget's waiters at the last look
    // The loop's deadlines on the coarse monotonic clock, 0 when unset: when accepting, paused
    // by a shortage, is tried again, and when a stop's linger closes the idle connections.
    long pause_end;
    long linger_end;
};
Loop loop;

volatile std::sig_atomic_t terminated = 0;

void on_terminate(int)
{
    terminated = 1;
}

// Reserves room that is touched only as it is used.
void *reserve(std::size_t size)
{
    void *room = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return room == MAP_FAILED ? nullptr : room;
}

// Rounds size up to whole pages of the system's.
std::size_t whole_pages(std::size_t size)
{
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (size + unit - 1) / unit * unit;
}

// What one reserve_tables call has reserved so far, so that a refusal gives all of it back.
struct Reservations {
    static constexpr std::size_t MOST = 16;
    void *rooms[MOST];
    std::size_t sizes[MOST];
    std::size_t count;
    bool refused;
};

// Room for `count` entries of `each` bytes as an array of T, recorded in `all`; null once any
// reservation of `all` has been refused.
template <typename T>
T *reserve_array(Reservations *all, std::size_t count, std::size_t each = sizeof(T))
{
    void *room = all->refused || all->count == Reservations::MOST ? nullptr : reserve(count * each);
    if (room == nullptr) {
        all->refused = true;
        return nullptr;
    }
    all->rooms[all->count] = room;
    all->sizes[all->count++] = count * each;
    return static_cast<T *>(room);
}

// The tables for `count` connections and as many requests; false when the room is refused.
bool reserve_tables(std::size_t count)
{
    Tables &t = loop.tables;
    t.carry_stride = whole_pages(INPUT_CAPACITY);
    t.queue_stride = whole_pages(QUEUE_CAPACITY);
    const std::size_t slots = index_slots(count);
    Reservations all{};
    t.connections = reserve_array<Connection>(&all, count);
    t.carries = reserve_array<unsigned char>(&all, count, t.carry_stride);
    t.queues = reserve_array<unsigned char>(&all, count, t.queue_stride);
    t.free_connections = reserve_array<std::uint32_t>(&all, count);
    t.requests = reserve_array<Request>(&all, count);
    t.free_requests = reserve_array<std::uint32_t>(&all, count);
    t.ready_next = reserve_array<std::uint32_t>(&all, count);
    t.ready_prev = reserve_array<std::uint32_t>(&all, count);
    t.counted_needing_input = reserve_array<bool>(&all, count);
    auto *index_room = reserve_array<IndexSlot>(&all, slots);
    auto *budget_next = reserve_array<std::uint32_t>(&all, count);
    auto *budget_prev = reserve_array<std::uint32_t>(&all, count);
    auto *budget_sizes = reserve_array<std::size_t>(&all, count);
    auto *budget_seats = reserve_array<Seat>(&all, count);
    if (all.refused) {
        for (std::size_t i = 0; i < all.count; ++i)
            munmap(all.rooms[i], all.sizes[i]);
        return false;
    }
    open_index(&t.index, index_room, slots);
    open_budget(&t.budget, body_memory_share(), budget_next, budget_prev, budget_sizes,
                budget_seats);
    t.connection_capacity = count;
    t.request_capacity = count;
    // Every connection slot starts free, the lowest index on top.
    for (std::size_t i = 0; i < count; ++i)
        t.free_connections[i] = static_cast<std::uint32_t>(count - 1 - i);
    t.free_connection_count = count;
    return true;
}

// A free connection slot for fd, watched for its input; false when there is none or epoll
// cannot watch it.
bool adopt(int fd)
{
    Tables &t = loop.tables;
    if (t.free_connection_count == 0)
        return false;
    Connection *c = &t.connections[t.free_connections[t.free_connection_count - 1]];
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLRDHUP;
    watch.data.u64 = connection_tag(&t, c);
    if (epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &watch) != 0)
        return false;
    t.free_connection_count--;
    open_connection(&t, c, fd);
    return true;
}

// Milliseconds of the coarse monotonic clock, which the vDSO reads without a system call.
long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Takes one waiting connection from the listening socket, if another process has not. Out of
// descriptors or memory, accepting pauses for a while, so that a listener that stays ready
// cannot make the loop spin.
void accept_connection()
{
    const int fd = accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            loop.pause_end = now_ms() + PAUSE_MS;
        return;
    }
    if (!adopt(fd))
        close(fd);
}

// Watches the listening socket while there is room. EPOLLEXCLUSIVE wakes one of the processes
// that wait on the socket, the one that registered first; a process whose requests have begun
// to wait for the budget registers again, behind the others, so that new connections go to
// processes that can serve them at once. A worker past its share of the connections leaves
// the socket to the other workers until it is back at its share.
void watch_listener()
{
    const Tables &t = loop.tables;
    const bool wanted = !over_connection_share(t.open_connections) && loop.listen &&
                        !loop.tables.stopping && loop.pause_end == 0 &&
                        t.open_connections < t.connection_capacity;
    const bool behind = wanted && loop.listening && t.budget.waiting > loop.waiting_seen;
    loop.waiting_seen = t.budget.waiting;
    if (wanted == loop.listening && !behind)
        return;
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLEXCLUSIVE;
    watch.data.u64 = LISTENER_TAG;
    if (behind && epoll_ctl(loop.epoll, EPOLL_CTL_DEL, STDIN_FILENO, &watch) == 0)
        loop.listening = false;
    if (epoll_ctl(loop.epoll, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, STDIN_FILENO, &watch) == 0)
        loop.listening = wanted;
}

// A listening socket shut down by another holder stays ready with nothing to accept when only
// its reading side was shut down, and EPOLLEXCLUSIVE, which the listener's watch needs, cannot
// ask for that half-close. A copy of the socket is watched for it alone, in the same set, so
// that every process waiting on the socket learns of the shutdown; false when it cannot be.
bool watch_listener_hangup()
{
    loop.hangup_watch = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (loop.hangup_watch == -1)
        return false;
    epoll_event watch{};
    watch.events = EPOLLRDHUP;
    watch.data.u64 = LISTENER_HANGUP_TAG;
    return epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.hangup_watch, &watch) == 0;
}

// The listening socket has gone: the process stops, and the copy's watch, which would report
// the hang-up at every wait, goes (the set keeps a watch as long as the socket stays open).
void end_listener_hangup_watch()
{
    terminated = 1;
    epoll_event watch{};
    (void)epoll_ctl(loop.epoll, EPOLL_CTL_DEL, loop.hangup_watch, &watch);
    close(loop.hangup_watch);
    loop.hangup_watch = -1;
}

// The stop's linger is over: each open connection takes what its socket holds and no more, and
// closes once its requests are answered; the idle ones close now.
void stop_connections()
{
    Tables &t = loop.tables;
    for (std::size_t i = 0; i < t.connection_capacity && t.open_connections > 0; ++i) {
        Connection *c = &t.connections[i];
        if (c->life != Life::unused)
            stop_connection(&t, c);
    }
}

// A stopping signal, or a listening socket that has gone: no new connection. A connection takes
// the requests of one more read at most and closes right after their answers; an idle one
// lingers for its server's last request.
void stop()
{
    loop.tables.stopping = true;
    loop.linger_end = now_ms() + LINGER_MS;
}

// The deadlines that have passed act: accepting goes on, and at the linger's end every
// connection stops.
void pass_deadlines(long now)
{
    if (loop.pause_end != 0 && now >= loop.pause_end)
        loop.pause_end = 0;
    if (loop.linger_end != 0 && now >= loop.linger_end) {
        loop.linger_end = 0;
        stop_connections();
    }
}

// How long the next wait may last: the caller's bound (-1: none), cut to the nearest deadline,
// each still ahead once pass_deadlines has run.
int wait_bound(int timeout_ms, long now)
{
    long bound = timeout_ms;
    const long ends[] = {loop.pause_end, loop.linger_end};
    for (const long end : ends) {
        if (end != 0 && (bound < 0 || end - now < bound))
            bound = end - now;
    }
    return static_cast<int>(bound);
}

// Start-up of serve_fastcgi: signals, the allocator, and the descriptor limit, which sizes the
// tables.
bool prepare(std::size_t *count)
{
    // SIGTERM, SIGINT and SIGQUIT stop the process once the requests in hand are answered; they
    // are held back except while the loop waits, so that a step in progress always finishes and
    // the wait cannot miss them; no SA_RESTART, so the wait wakes. SIGHUP, SIGUSR1, SIGUSR2 and
    // SIGALRM would end it at once with every request it holds: it has nothing to reload or
    // report, so they are ignored.
    struct sigaction term {
    };
    term.sa_handler = on_terminate;
    sigemptyset(&term.sa_mask);
    const int stopping[] = {SIGTERM, SIGINT, SIGQUIT};
    const int ignored[] = {SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int s : stopping) {
        if (sigaction(s, &term, nullptr) != 0)
            return false;
        sigaddset(&blocked, s);
    }
    for (const int s : ignored) {
        if (signal(s, SIG_IGN) == SIG_ERR)
            return false;
    }
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
        return false;

    // A fixed mmap threshold: the C library would otherwise raise it after a large body is
    // freed, and later bodies would stay resident in the heap.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
        (void)getrlimit(RLIMIT_NOFILE, &files);
    }
    const std::size_t usable =
        files.rlim_cur > OWN_DESCRIPTORS + 2 ? files.rlim_cur - OWN_DESCRIPTORS : 2;
    *count = usable / 2 < MOST_CONNECTIONS ? usable / 2 : MOST_CONNECTIONS;

    // Several processes may wait on the one socket: those that lose the race must not block.
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return flags != -1 && fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

bool open_responder(std::size_t connections, bool listen)
{
    loop = Loop{};
    loop.listen = listen;
    while (!reserve_tables(connections)) {
        if (connections == 1)
            return false;
        connections /= 2;
    }
    // The mask of the waits: the one in force, the stopping signals let through.
    if (sigprocmask(SIG_BLOCK, nullptr, &loop.idle_mask) != 0)
        return false;
    sigdelset(&loop.idle_mask, SIGTERM);
    sigdelset(&loop.idle_mask, SIGINT);
    sigdelset(&loop.idle_mask, SIGQUIT);
    Tables &t = loop.tables;
    t.input = static_cast<unsigned char *>(reserve(INPUT_CAPACITY));
    t.output = static_cast<unsigned char *>(reserve(ANSWER_CAPACITY));
    t.page = static_cast<Page *>(reserve(sizeof(Page)));
    loop.epoll = epoll_create1(EPOLL_CLOEXEC);
    loop.hangup_watch = -1;
    t.context.epoll = loop.epoll;
    t.context.budget = &t.budget;
    return t.input != nullptr && t.output != nullptr && t.page != nullptr && loop.epoll != -1 &&
           (!listen || watch_listener_hangup());
}

bool adopt_connection(int fd)
{
    return !loop.tables.stopping && adopt(fd);
}

std::size_t held_connections()
{
    return loop.tables.open_connections;
}

bool run_responder(int timeout_ms)
{
    Tables &t = loop.tables;
    if (terminated != 0 && !loop.tables.stopping)
        stop();
    const long now = loop.pause_end != 0 || loop.linger_end != 0 ? now_ms() : 0;
    pass_deadlines(now);
    if (loop.tables.stopping && t.open_connections == 0)
        return false;
    watch_listener();
    epoll_event events[EVENT_BATCH];
    note_in_hand(now_ms(), t.open_connections, t.never_used - t.free_count, t.budget.used,
                 t.budget.waiting);
    // A worker that left accepting to the others looks at its share again now and then.
    const int ready = epoll_pwait(loop.epoll, events, EVENT_BATCH,
                                  share_checked_wait(wait_bound(timeout_ms, now)), &loop.idle_mask);
    // A close elsewhere in the system may end a shortage as well as one here: any wake lets
    // accepting try again.
    loop.pause_end = 0;
    bool incoming = false;
    for (int i = 0; i < ready; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == LISTENER_HANGUP_TAG) {
            end_listener_hangup_watch();
            continue;
        }
        if (tag == LISTENER_TAG) {
            // A listening socket shut down by another holder reports a hang-up for good.
            if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0)
                terminated = 1;
            else
                incoming = true;
            continue;
        }
        if ((tag & 1U) != 0) {
            on_backend_event(&t, &t.requests[tag >> 1]);
            continue;
        }
        Connection *c = tagged_connection(&t, tag);
        if (c != nullptr)
            on_connection_event(&t, c, events[i].events);
    }
    if (t.budget.waiting > 0)
        admit_waiting(&t);
    if (incoming && !loop.tables.stopping && terminated == 0)
        accept_connection();
    return true;
}

int serve_fastcgi()
{
    std::size_t count = 0;
    if (!prepare(&count) || !open_responder(count, true))
        return 1;
    // The figures' mapping, unless a supervisor made it before its workers; the journal's
    // totals at the end, unless this is one worker of several.
    (void)open_figures(1);
    write_start_line(loop.tables.connection_capacity, confine_responder(BACKEND_PORT));
    while (run_responder(-1)) {
    }
    journal_totals();
    return 0;
}
