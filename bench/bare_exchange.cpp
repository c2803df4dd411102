// The bare exchange: the backend's side of one responder request and nothing else, the floor
// that the responder's own CPU per request is held against.
//
// Each exchange is socket, the source address's setsockopt (IP_BIND_ADDRESS_NO_PORT) and bind
// (127.0.0.1 + k, k in turn over as many sources as the connector plans for this machine),
// connect, send of the page path's payload and its zero byte, shutdown, recv and close: eight
// calls, blocking, one exchange after the other. P processes run at once for a bounded time or
// count; the line printed is "bare PROCESSES EXCHANGES SECONDS CPU_US_PER_EXCHANGE", the CPU
// being the processes' own (user and system), from getrusage once they are reaped.
// Usage: bench-bare-exchange [--processes P] [--seconds S | --count N] ADDRESS PORT
//   (an IPv4 loopback address: the sources are loopback addresses beside it)
#include "backend_connector.h"
#include "timing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr long MOST_PROCESSES = 64;
// The clock is read once every this many exchanges.
constexpr long CLOCK_EVERY = 64;

[[noreturn]] void usage()
{
    std::fputs(
        "usage: bench-bare-exchange [--processes P] [--seconds S | --count N] ADDRESS PORT\n",
        stderr);
    std::exit(2);
}

// One exchange from the source 127.0.0.1 + k; false when a call failed.
bool exchange(const sockaddr_in &backend, unsigned k)
{
    static const char payload[] = "hello"; // and its zero byte: what "value=hello" sends
    char reply[8192];
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + k);
    const int on = 1;
    const bool ok =
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) == 0 &&
        bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) == 0 &&
        connect(fd, reinterpret_cast<const sockaddr *>(&backend), sizeof backend) == 0 &&
        send(fd, payload, sizeof payload, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof payload) &&
        shutdown(fd, SHUT_WR) == 0 && recv(fd, reply, sizeof reply, 0) > 0;
    close(fd);
    return ok;
}

// One process's exchanges until the deadline or the count; the count made, or -1 on a failure.
long run(const sockaddr_in &backend, double deadline_us, long count, unsigned first)
{
    const auto sources = static_cast<unsigned>(plan_backend_sources());
    long made = 0;
    for (unsigned k = first; count == 0 || made < count; ++k) {
        if (!exchange(backend, k % sources))
            return -1;
        ++made;
        if (count == 0 && made % CLOCK_EVERY == 0 && bench::now_us() >= deadline_us)
            break;
    }
    return made;
}

} // namespace

int main(int argc, char **argv)
{
    long processes = 1;
    long seconds = 0;
    long count = 0;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if (std::strcmp(argv[arg], "--processes") == 0 &&
            bench::whole_number(argv[arg + 1], MOST_PROCESSES, &processes) && processes > 0)
            continue;
        if (std::strcmp(argv[arg], "--seconds") == 0 &&
            bench::whole_number(argv[arg + 1], 3600, &seconds) && seconds > 0)
            continue;
        if (std::strcmp(argv[arg], "--count") == 0 &&
            bench::whole_number(argv[arg + 1], 100000000, &count) && count > 0)
            continue;
        usage();
    }
    long port = 0;
    sockaddr_in backend{};
    backend.sin_family = AF_INET;
    if (argc - arg != 2 || (seconds == 0) == (count == 0) ||
        inet_pton(AF_INET, argv[arg], &backend.sin_addr) != 1 ||
        !bench::whole_number(argv[arg + 1], 65535, &port) || port < 1)
        usage();
    backend.sin_port = htons(static_cast<std::uint16_t>(port));

    // Each process's count, where the parent reads it once the process is reaped.
    auto *made =
        static_cast<long *>(mmap(nullptr, sizeof(long) * MOST_PROCESSES, PROT_READ | PROT_WRITE,
                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (made == MAP_FAILED) {
        std::perror("bench-bare-exchange: mmap");
        return 1;
    }
    const double start = bench::now_us();
    const double deadline = start + static_cast<double>(seconds) * 1e6;
    for (long p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == -1) {
            std::perror("bench-bare-exchange: fork");
            return 1;
        }
        if (pid == 0) {
            // The processes begin their turns at different sources, as the responders do.
            made[p] = run(backend, deadline, count, static_cast<unsigned>(p));
            _exit(made[p] < 0 ? 1 : 0);
        }
    }
    int failed = 0;
    for (long p = 0; p < processes; ++p) {
        int status = 0;
        if (wait(&status) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = 1;
    }
    const double wall_s = (bench::now_us() - start) / 1e6;
    if (failed != 0) {
        std::fputs("bench-bare-exchange: an exchange failed\n", stderr);
        return 1;
    }
    long total = 0;
    for (long p = 0; p < processes; ++p)
        total += made[p];
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double cpu_us =
        static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) * 1e6 +
        static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec);
    std::printf("bare %ld %ld %.3f %.1f\n", processes, total, wall_s,
                cpu_us / static_cast<double>(total));
    return 0;
}
