// The parallel peer: one thread polls the listener and every connection, answering each when due.
#include "parallel_peer.h"

#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gwtest
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ParallelPeer::ParallelPeer(std::chrono::milliseconds delay) : delay_(delay), frame_(4096)
{
    frame_.start([this] { serve(); });
}

ParallelPeer::Record ParallelPeer::finish()
{
    frame_.stop();
    return record_;
}

std::string ParallelPeer::answer_to(const std::string &payload)
{
    if (payload.rfind("long", 0) == 0 && payload.size() <= 64)
        return "echo:" + payload + std::string(LONG_ANSWER - 5 - payload.size(), '.');
    if (payload.size() <= 64)
        return "echo:" + payload;
    return "echo:" + payload.substr(0, 16) + "...(" + std::to_string(payload.size()) + ")";
}

void ParallelPeer::serve()
{
    struct Held {
        int fd;
        std::string request;
        bool read_whole;
        Clock::time_point due; // of the answer, once read_whole unless it hangs
        bool hangs;
    };
    std::vector<Held> open;
    std::vector<std::size_t> reading; // the index in `open` of each polled connection
    char buffer[65536];
    for (;;) {
        // 1. Answer what is due, and find how long to wait for the next.
        const auto now = Clock::now();
        int timeout = -1;
        for (std::size_t i = 0; i < open.size();) {
            Held &c = open[i];
            if (c.read_whole && !c.hangs && c.due <= now) {
                // Counted out before the answer goes, so that whoever has the answer sees it.
                open_now_.store(static_cast<int>(open.size()) - 1);
                write_all(c.fd, answer_to(c.request));
                close(c.fd);
                open[i] = open.back();
                open.pop_back();
                continue;
            }
            if (c.read_whole && !c.hangs) {
                const auto left =
                    static_cast<int>(std::chrono::duration_cast<milliseconds>(c.due - now).count());
                timeout = timeout == -1 ? left + 1 : std::min(timeout, left + 1);
            }
            ++i;
        }
        // 2. Wait on the listener, the stop pipe and the connections still being read.
        std::vector<pollfd> waits{{frame_.listener(), POLLIN, 0}, {frame_.stop_fd(), POLLIN, 0}};
        reading.clear();
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (!open[i].read_whole) {
                waits.push_back({open[i].fd, POLLIN, 0});
                reading.push_back(i);
            }
        }
        if (poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR)
            break;
        if ((waits[1].revents & POLLIN) != 0)
            break;
        // 3. Read what came, to the end of each request.
        for (std::size_t k = 0; k < reading.size(); ++k) {
            if (waits[k + 2].revents == 0)
                continue;
            Held &c = open[reading[k]];
            const ssize_t r = recv(c.fd, buffer, sizeof buffer, 0);
            if (r > 0) {
                c.request.append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (!c.request.empty() && c.request.back() == '\0')
                    c.request.pop_back();
                c.read_whole = true;
                c.due = Clock::now() + delay_;
                c.hangs = c.request.compare(0, 4, "hang") == 0;
                record_.payloads.push_back(c.request);
                if (c.hangs)
                    holding_++;
            }
        }
        // 4. Take new connections.
        for (;;) {
            const int fd =
                accept4(frame_.listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd == -1)
                break;
            accepted_++;
            open.push_back({fd, "", false, Clock::now(), false});
            open_now_.store(static_cast<int>(open.size()));
            record_.most_at_once = std::max(record_.most_at_once, static_cast<int>(open.size()));
        }
    }
    // A socket its owner has closed answers data with a reset; one still open takes it.
    for (const Held &c : open) {
        if (c.hangs && send(c.fd, "?", 1, MSG_NOSIGNAL) == 1) {
            pollfd reset{c.fd, 0, 0};
            while (poll(&reset, 1, 5000) < 0 && errno == EINTR) {
            }
            if ((reset.revents & (POLLERR | POLLHUP)) != 0)
                record_.held_closed++;
        } else if (c.hangs) {
            record_.held_closed++;
        }
        close(c.fd);
    }
}

} // namespace gwtest
