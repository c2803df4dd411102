// The poll() loop: accepts, reads each request to its end, writes its answer, closes.
#include "server.h"

#include "answer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_requested = 0;

// A failed accept for want of descriptors is retried after this pause, not in a busy loop.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// Reads per connection and round, so that one fast sender cannot starve the others.
constexpr int READS_PER_ROUND = 16;

enum class Phase { reading, writing, closed };

struct Connection {
    int fd = -1;
    Phase phase = Phase::reading;
    bool refused = false; // accepted over the limit: its input is dropped, not kept
    std::string request;  // the first MAX_REQUEST_BYTES + 1 bytes, enough to see "too large"
    std::size_t received = 0;
    std::string answer;
    std::size_t sent = 0;
    Clock::time_point deadline;
};

extern "C" void on_stop_signal(int /*signal*/)
{
    stop_requested = 1;
}

void close_connection(Connection &c)
{
    close(c.fd);
    c.fd = -1;
    c.phase = Phase::closed;
}

// Sends what is left of the answer; closes once all of it is out. Only a full socket buffer
// can split it, and an answer of at most 8192 bytes to a fresh connection never meets one.
void write_pending(Connection &c)
{
    while (c.sent < c.answer.size()) {
        const ssize_t put =
            send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
        if (put > 0) {
            c.sent += static_cast<std::size_t>(put);
        } else if (put == -1 && errno == EINTR) {
            continue;
        } else if (put == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            break;
        }
    }
    close_connection(c);
}

void begin_answer(Connection &c, std::string answer, Clock::time_point deadline)
{
    c.answer = std::move(answer);
    c.phase = Phase::writing;
    c.deadline = deadline;
    write_pending(c);
}

std::string answer_for(const Connection &c, const LinkTable &links)
{
    if (c.refused)
        return answer_busy();
    if (c.received > MAX_REQUEST_BYTES)
        return answer_too_large(c.received);
    return answer_request(links, c.request);
}

// Takes what has arrived; at the end of the request the answer is written at once.
void read_available(Connection &c, const LinkTable &links, Clock::time_point deadline)
{
    char chunk[4096];
    for (int round = 0; round < READS_PER_ROUND; ++round) {
        const ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            const auto n = static_cast<std::size_t>(got);
            c.received += n;
            if (!c.refused && c.request.size() <= MAX_REQUEST_BYTES)
                c.request.append(chunk, std::min(n, MAX_REQUEST_BYTES + 1 - c.request.size()));
            c.deadline = deadline;
        } else if (got == 0) {
            begin_answer(c, answer_for(c, links), deadline);
            return;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else {
            close_connection(c);
            return;
        }
    }
}

// With an idle timer, a silent reader is told why it is dropped and a writer that cannot be
// written to is closed; without one, every deadline is the end of time.
void expire(Connection &c, Clock::time_point now, Clock::time_point deadline)
{
    if (c.phase == Phase::reading && now >= c.deadline)
        begin_answer(c, answer_timed_out(), deadline);
    else if (c.phase == Phase::writing && now >= c.deadline)
        close_connection(c);
}

// Accepts while there is room. Up to max_connections more are accepted only to be refused,
// so that a crowd gets a clear answer; beyond that the kernel's backlog holds them.
void accept_pending(int listen_fd, std::vector<Connection> &connections, const ServerLimits &limits,
                    Clock::time_point deadline, Clock::time_point *paused_until)
{
    std::size_t served = 0;
    std::size_t refused = 0;
    for (const Connection &c : connections)
        ++(c.refused ? refused : served);
    while (served < limits.max_connections || refused < limits.max_connections) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                *paused_until = Clock::now() + ACCEPT_PAUSE;
            return;
        }
        Connection c;
        c.fd = fd;
        c.refused = served >= limits.max_connections;
        c.deadline = deadline;
        ++(c.refused ? refused : served);
        connections.push_back(std::move(c));
    }
}

bool has_room(const std::vector<Connection> &connections, const ServerLimits &limits)
{
    return connections.size() < 2 * limits.max_connections;
}

// Milliseconds until the nearest deadline, at most one second so that a stop signal that
// arrives just before poll() is still seen soon.
int poll_timeout(const std::vector<Connection> &connections, Clock::time_point paused_until,
                 Clock::time_point now)
{
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const Connection &c : connections)
        next = std::min(next, c.deadline);
    if (paused_until > now)
        next = std::min(next, paused_until);
    if (next <= now)
        return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    return static_cast<int>(wait.count());
}

} // namespace

void install_signal_handlers()
{
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal interrupts poll() and the loop sees the request at once.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int run_server(int listen_fd, const LinkTable &links, const ServerLimits &limits)
{
    const std::chrono::milliseconds idle{limits.idle_timeout_ms};
    const auto deadline_from = [&](Clock::time_point now) {
        return limits.idle_timeout_ms > 0 ? now + idle : Clock::time_point::max();
    };
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    Clock::time_point paused_until{};
    int result = 0;
    while (stop_requested == 0) {
        Clock::time_point now = Clock::now();
        const bool accepting = now >= paused_until && has_room(connections, limits);
        fds.clear();
        fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
        for (const Connection &c : connections)
            fds.push_back(
                {c.fd, static_cast<short>(c.phase == Phase::reading ? POLLIN : POLLOUT), 0});

        const int ready =
            poll(fds.data(), fds.size(), poll_timeout(connections, paused_until, now));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1) {
            std::perror("sample-backend: poll");
            result = 1;
            break;
        }
        now = Clock::now();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection &c = connections[i];
            if (fds[i + 1].revents == 0)
                continue;
            if (c.phase == Phase::reading)
                read_available(c, links, deadline_from(now));
            else if (c.phase == Phase::writing)
                write_pending(c);
        }
        for (Connection &c : connections)
            expire(c, now, deadline_from(now));
        std::erase_if(connections, [](const Connection &c) { return c.phase == Phase::closed; });
        if ((fds[0].revents & POLLIN) != 0)
            accept_pending(listen_fd, connections, limits, deadline_from(now), &paused_until);
    }
    for (Connection &c : connections)
        close_connection(c);
    return result;
}
