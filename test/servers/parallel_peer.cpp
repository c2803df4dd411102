// A backend stand-in for the load test that answers many connections at once after a delay:
// the tests' parallel peer as a process of its own, where the build's gateway connects.
// Usage: parallel-peer DELAY_MS. It prints "listening on ADDRESS port PORT" once it listens,
// answers each request with "echo:" and its value, and ends on SIGTERM or SIGINT.
#include "build_config.h"
#include "parallel_peer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long delay = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
    if (delay < 0 || end == nullptr || *end != '\0') {
        std::fprintf(stderr, "usage: parallel-peer DELAY_MS\n");
        return 2;
    }
    // The signals are taken by sigwait alone, so that a stop comes in between two waits.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    try {
        gwtest::ParallelPeer peer{std::chrono::milliseconds(delay)};
        std::printf("listening on %s port %d\n", BACKEND_ADDRESS, BACKEND_PORT);
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
        std::printf("%zu requests answered\n", peer.finish().payloads.size());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "parallel-peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
