// A stand-in for the backend that answers each connection at once, or a fixed delay after its
// request ended, so that the gateway's own cost, or how it carries a slow backend, shows in the
// benchmark.
//
// A payload that starts with "go" gets a URL (the gateway's redirect path), any other a short
// text (the page path). The whole request is read first, however large, and then dropped; the
// reply goes when the request has ended (the gateway shuts down its sending side), or
// --delay-ms later. Four processes accept on the one socket, each holding any number of
// connections at once in an epoll loop, the waiting ones in a queue by deadline, so that the
// stand-in is not what limits a load through a web server (figures in docs/benchmarks.md).
// Usage: bench-peer [--delay-ms N] ADDRESS PORT (a numeric IPv4 or IPv6 address)
#include "io.h"
#include "timing.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace
{

constexpr char PAGE_REPLY[] = "hello from the backend\n";
constexpr char REDIRECT_REPLY[] = "https://example.org/landing";
constexpr int PROCESSES = 4;
// Bounds the per-process tables when the descriptor limit is very high.
constexpr rlim_t MOST_CONNECTIONS = 1 << 20;
constexpr int EVENTS = 256;

// What a connection's request has shown so far; indexed by its descriptor.
struct Connection {
    unsigned char kept = 0; // bytes kept from the start of the request
    char head[2] = {0, 0};
    bool waiting = false; // its request ended; it is in the queue
};

// A connection whose reply is due at a time. Every delay is the same, so the queue is in
// deadline order when kept in arrival order: a ring of one slot per descriptor.
struct Due {
    double at_us = 0;
    int fd = -1;
};

struct Peer {
    int listener = -1;
    int epoll = -1;
    double delay_us = 0;
    bool paused = false; // out of descriptors: the listener is out of the epoll set
    std::vector<Connection> connections;
    std::vector<Due> queue;
    std::size_t first = 0; // the queue's head
    std::size_t queued = 0;
};

bool watch_listener(Peer *peer)
{
    // EPOLLEXCLUSIVE: a new connection wakes one of the processes, not all four.
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLEXCLUSIVE;
    watch.data.fd = peer->listener;
    return epoll_ctl(peer->epoll, EPOLL_CTL_ADD, peer->listener, &watch) == 0;
}

void finish(Peer *peer, int fd)
{
    close(fd);
    peer->connections[static_cast<std::size_t>(fd)] = Connection{};
    if (peer->paused && watch_listener(peer))
        peer->paused = false;
}

void reply(Peer *peer, int fd)
{
    const Connection &c = peer->connections[static_cast<std::size_t>(fd)];
    const bool redirect = c.kept == 2 && c.head[0] == 'g' && c.head[1] == 'o';
    const char *text = redirect ? REDIRECT_REPLY : PAGE_REPLY;
    send(fd, text, std::strlen(text), MSG_NOSIGNAL);
    finish(peer, fd);
}

void accept_all(Peer *peer)
{
    for (;;) {
        const int fd = accept4(peer->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors: the rest wait in the backlog until a connection closes.
            if ((errno == EMFILE || errno == ENFILE) &&
                epoll_ctl(peer->epoll, EPOLL_CTL_DEL, peer->listener, nullptr) == 0)
                peer->paused = true;
            return;
        }
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLET;
        watch.data.fd = fd;
        if (static_cast<std::size_t>(fd) >= peer->connections.size() ||
            epoll_ctl(peer->epoll, EPOLL_CTL_ADD, fd, &watch) != 0)
            close(fd);
    }
}

// Reads what has arrived; at the end of the request the reply goes now or joins the queue.
void on_readable(Peer *peer, int fd)
{
    static char buffer[1 << 18];
    Connection &c = peer->connections[static_cast<std::size_t>(fd)];
    // A reset of a waiting connection: its send fails at the deadline, and only then is the
    // descriptor closed, so that no new connection can take its place in the queue.
    if (c.waiting)
        return;
    for (;;) {
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r > 0) {
            for (ssize_t k = 0; k < r && c.kept < sizeof c.head; ++k)
                c.head[c.kept++] = buffer[k];
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        break;
    }
    if (peer->delay_us <= 0) {
        reply(peer, fd);
        return;
    }
    c.waiting = true;
    Due &slot = peer->queue[(peer->first + peer->queued) % peer->queue.size()];
    slot.at_us = bench::now_us() + peer->delay_us;
    slot.fd = fd;
    ++peer->queued;
}

// Answers every connection whose deadline has passed; the wait until the next one, or null.
const timespec *answer_due(Peer *peer, timespec *wait)
{
    const double now = bench::now_us();
    while (peer->queued > 0) {
        const Due &due = peer->queue[peer->first];
        if (due.at_us > now) {
            const auto us = static_cast<long long>(due.at_us - now) + 1;
            wait->tv_sec = static_cast<time_t>(us / 1000000);
            wait->tv_nsec = static_cast<long>(us % 1000000) * 1000;
            return wait;
        }
        reply(peer, due.fd);
        peer->first = (peer->first + 1) % peer->queue.size();
        --peer->queued;
    }
    return nullptr;
}

[[noreturn]] void serve(Peer *peer)
{
    epoll_event events[EVENTS];
    timespec wait{};
    for (;;) {
        const int n = epoll_pwait2(peer->epoll, events, EVENTS, answer_due(peer, &wait), nullptr);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == peer->listener)
                accept_all(peer);
            else
                on_readable(peer, events[i].data.fd);
        }
    }
}

[[noreturn]] void usage()
{
    std::fputs("usage: bench-peer [--delay-ms N] ADDRESS PORT\n", stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    long delay_ms = 0;
    int arg = 1;
    if (argc > 1 && std::strcmp(argv[1], "--delay-ms") == 0) {
        if (argc < 3 || !bench::whole_number(argv[2], 60000, &delay_ms))
            usage();
        arg = 3;
    }
    long port = 0;
    if (argc - arg != 2 || !bench::whole_number(argv[arg + 1], 65535, &port) || port < 1)
        usage();
    const char *address = argv[arg];
    const int fd = gwtest::listen_tcp(address, static_cast<int>(port), SOMAXCONN);
    if (fd == -1 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        std::perror("bench-peer: listen");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // As many connections at once as the hard limit allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const rlim_t room = files.rlim_cur < MOST_CONNECTIONS ? files.rlim_cur : MOST_CONNECTIONS;
    // The others end with this one, which is the process its starter knows and stops.
    bool first = true;
    for (int i = 1; i < PROCESSES && first; ++i) {
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            first = false;
        }
    }
    Peer peer;
    peer.listener = fd;
    peer.delay_us = static_cast<double>(delay_ms) * 1000;
    peer.connections.resize(room);
    peer.queue.resize(room);
    peer.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (peer.epoll == -1 || !watch_listener(&peer)) {
        std::perror("bench-peer: epoll");
        return 1;
    }
    // The readiness line: whoever started us may connect as soon as it reads it.
    if (first) {
        std::printf("listening on %s port %ld\n", address, port);
        std::fflush(stdout);
    }
    serve(&peer);
}
