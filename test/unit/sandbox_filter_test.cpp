// The request, responder and supervisor filters in forked children, in both shapes of program:
// what they need runs, anything else kills; how each program opens; and the responder's
// Landlock ruleset.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>
#include <tuple>

namespace
{

// The child's descriptors while confined: its backend connection, and what a web server
// hands a CGI program besides: standard input that can be written (lighttpd's upload file),
// standard error (Apache's error log) and a descriptor of its own (fcgiwrap's connection to
// nginx). The test holds the other end of each.
constexpr int BACKEND = 5;
constexpr int FOREIGN = 3;

struct Confined {
    int status = 0;
    std::string leaked; // what reached standard input, standard error or the foreign descriptor
};

// Everything written to the other end of fd, whose every writer has ended.
std::string drained(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t r;
    while ((r = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(r));
    close(fd);
    return text;
}

// Runs body in a child that installed the request filter for BACKEND in that shape first (after
// `before`, when given); returns how the child ended and what leaked. Core dumps of the expected
// kills are turned off so they litter nothing.
Confined run_confined(void (*body)(), FilterShape shape, void (*before)() = nullptr)
{
    int input[2];
    int error[2];
    int foreign[2];
    int backend[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, input), 0);
    EXPECT_EQ(pipe(error), 0);
    EXPECT_EQ(pipe(foreign), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, backend), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (dup2(input[0], STDIN_FILENO) != STDIN_FILENO ||
            dup2(error[1], STDERR_FILENO) != STDERR_FILENO ||
            dup2(foreign[1], FOREIGN) != FOREIGN || dup2(backend[0], BACKEND) != BACKEND)
            _exit(101);
        if (before != nullptr)
            before();
        FilterProgram program;
        build_request_filter(BACKEND, &program, shape);
        if (!install_filter(program))
            _exit(100);
        body();
        _exit(0);
    }
    close(input[0]);
    close(error[1]);
    close(foreign[1]);
    close(backend[0]);
    Confined result;
    waitpid(pid, &result.status, 0);
    result.leaked = drained(input[1]) + drained(error[0]) + drained(foreign[0]);
    close(backend[1]);
    return result;
}

std::string described(int status)
{
    if (WIFEXITED(status))
        return "exited " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

// A sanitizer runtime makes calls of its own (shadow memory, interceptors) that the gateway's
// allocator never makes; the allowed paths are checked on the product's own build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

struct Call {
    const char *name;
    void (*call)();
    void (*before)() = nullptr; // what the child does before it is confined
};

// A failing row names its call, not its bytes.
void PrintTo(const Call &row, std::ostream *out)
{
    *out << row.name;
}

// The request's buffers, allocated before the child confines itself.
char *early_small = nullptr;
char *early_large = nullptr;

// What the rest of a request does, each on its own descriptor.
const Call ALLOWED[] = {
    {"read_stdin", [] { (void)!read(STDIN_FILENO, nullptr, 0); }},
    {"write_stdout", [] { (void)!write(STDOUT_FILENO, "", 0); }},
    {"send_recv_shutdown_close_backend",
     [] {
         if (send(BACKEND, "x", 1, MSG_NOSIGNAL) != 1 ||
             recv(BACKEND, nullptr, 0, MSG_DONTWAIT) > 0)
             _exit(12);
         shutdown(BACKEND, SHUT_WR);
         close(BACKEND);
     }},
    {"poll_stdin",
     [] {
         pollfd in{STDIN_FILENO, POLLIN, 0};
         poll(&in, 1, 0);
     }},
    // Buffers allocated before the confinement, as the request's are: freeing the 64 MiB one
    // unmaps it, freeing the heap's trims the heap.
    {"release_buffers_allocated_before",
     [] {
         std::free(early_large);
         std::free(early_small);
     },
     [] {
         early_small = static_cast<char *>(std::calloc(125000, 1));
         early_large = static_cast<char *>(std::calloc(64U << 20, 1));
         if (early_small == nullptr || early_large == nullptr)
             _exit(11);
         early_large[(64U << 20) - 1] = 'x';
     }},
};

// What a compromised request might try; the first ones are the descriptors a web server hands
// a CGI program: an upload file on standard input, its error log, its own connections.
const Call FORBIDDEN[] = {
    {"write_stdin", [] { (void)!write(STDIN_FILENO, "x", 1); }},
    {"write_stderr", [] { (void)!write(STDERR_FILENO, "x", 1); }},
    {"write_foreign", [] { (void)!write(FOREIGN, "x", 1); }},
    {"send_foreign", [] { send(FOREIGN, "x", 1, MSG_NOSIGNAL); }},
    {"write_backend", [] { (void)!write(BACKEND, "x", 1); }},
    {"read_foreign", [] { (void)!read(FOREIGN, nullptr, 0); }},
    {"send_stdout", [] { send(STDOUT_FILENO, "x", 1, MSG_NOSIGNAL); }},
    {"recv_stdin", [] { recv(STDIN_FILENO, nullptr, 0, MSG_DONTWAIT); }},
    {"shutdown_foreign", [] { shutdown(FOREIGN, SHUT_WR); }},
    {"close_stdout", [] { close(STDOUT_FILENO); }},
    {"writev_stdout",
     [] {
         iovec piece{const_cast<char *>("x"), 1};
         writev(STDOUT_FILENO, &piece, 1);
     }},
    {"dup_foreign", [] { dup(FOREIGN); }},
    {"open_a_file", [] { open("/dev/null", O_RDONLY); }},
    {"new_socket", [] { socket(AF_INET, SOCK_STREAM, 0); }},
    {"getpid", [] { syscall(SYS_getpid); }},
    {"executable_mapping",
     [] { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
    // The request allocates nothing once confined, so no mapping is let through, nor the
    // allocator's advice on one.
    {"data_mapping",
     [] { mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
    {"allocation_under_the_filter",
     [] {
         void *large = std::calloc(64U << 20, 1);
         asm volatile("" : : "r"(large) : "memory"); // the compiler may not drop the call
     }},
    {"madvise",
     [] {
         static char page[4096] __attribute__((aligned(4096)));
         madvise(page, sizeof page, MADV_HUGEPAGE);
     }},
    {"mprotect",
     [] {
         static char page[4096] __attribute__((aligned(4096)));
         mprotect(page, sizeof page, PROT_READ);
     }},
    // The x32 number of write: the same call, reached through the other ABI.
    {"x32_write", [] { syscall(0x40000000 | SYS_write, STDOUT_FILENO, "x", 1); }},
};

// Every row runs under both shapes: they differ in how the program opens and lays out its
// comparisons, never in what it allows.
const FilterShape SHAPES[] = {FilterShape::number_first, FilterShape::argument_first};
using ShapedCall = std::tuple<Call, FilterShape>;

std::string call_name(const testing::TestParamInfo<ShapedCall> &row)
{
    return std::string(std::get<0>(row.param).name) +
           (std::get<1>(row.param) == FilterShape::number_first ? "_number_first"
                                                                : "_argument_first");
}

class AllowedCall : public testing::TestWithParam<ShapedCall>
{
};

TEST_P(AllowedCall, RunsConfined)
{
    if (SANITIZED)
        GTEST_SKIP() << "sanitizer runtime";
    const auto &[row, shape] = GetParam();
    const Confined confined = run_confined(row.call, shape, row.before);
    EXPECT_TRUE(WIFEXITED(confined.status) && WEXITSTATUS(confined.status) == 0)
        << described(confined.status);
}

class ForbiddenCall : public testing::TestWithParam<ShapedCall>
{
};

TEST_P(ForbiddenCall, KillsWithSigsysAndWritesNothing)
{
    const auto &[row, shape] = GetParam();
    const Confined confined = run_confined(row.call, shape);
    EXPECT_TRUE(WIFSIGNALED(confined.status) && WTERMSIG(confined.status) == SIGSYS)
        << described(confined.status);
    EXPECT_EQ(confined.leaked, "");
}

INSTANTIATE_TEST_SUITE_P(Request, AllowedCall,
                         testing::Combine(testing::ValuesIn(ALLOWED), testing::ValuesIn(SHAPES)),
                         call_name);
INSTANTIATE_TEST_SUITE_P(Request, ForbiddenCall,
                         testing::Combine(testing::ValuesIn(FORBIDDEN), testing::ValuesIn(SHAPES)),
                         call_name);

// i386 call 1 is exit, while x86-64 call 1 (write) is allowed: only the architecture check
// stops the 32-bit entry from ending the process normally.
void i386_exit()
{
    asm volatile("int $0x80" : : "a"(1), "b"(0) : "memory");
}

TEST(RequestFilter, OtherArchitectureEntryKills)
{
    const pid_t probe = fork();
    if (probe == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        i386_exit();
        _exit(3);
    }
    int unconfined = 0;
    waitpid(probe, &unconfined, 0);
    if (!WIFEXITED(unconfined) || WEXITSTATUS(unconfined) != 0)
        GTEST_SKIP() << "this kernel has no 32-bit entry";
    for (const FilterShape shape : SHAPES) {
        const int status = run_confined(i386_exit, shape).status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << described(status);
    }
}

// At install the kernel runs a filter on every call number of both architectures until the
// program loads an argument. A CGI request makes a dozen calls under its filter, so that run
// would cost it far more than it saves: its program must load an argument before anything
// else. The responder makes every call of its life under its filter, so its program opens
// with the architecture and lets the kernel learn which calls to let through unfiltered.
TEST(FilterOpening, RequestWithAnArgumentLoadResponderWithTheArchitecture)
{
    FilterProgram request;
    build_request_filter(BACKEND, &request);
    const sock_filter first = request.code[0];
    EXPECT_EQ(first.code, BPF_LD | BPF_W | BPF_ABS);
    EXPECT_GE(first.k, offsetof(seccomp_data, args));
    EXPECT_LT(first.k, sizeof(seccomp_data));

    FilterProgram responder;
    build_responder_filter(&responder);
    EXPECT_EQ(responder.code[0].code, BPF_LD | BPF_W | BPF_ABS);
    EXPECT_EQ(responder.code[0].k, offsetof(seccomp_data, arch));
}

// The responder's filter, in children whose descriptor 0 is a listening socket as a spawner
// hands it over; a second listener on the loopback stands in for the backend.
namespace responder
{

int listening_socket()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        listen(fd, 8) != 0)
        return -1;
    return fd;
}

int port_of(int fd)
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    return ntohs(bound.sin_port);
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds fd to the second loopback source address at port 0, as the backend connector does,
// and connects it to `port`: 0, or -1 with errno (EINPROGRESS on a non-blocking socket).
int connect_from_second_source(int fd, int port)
{
    const int on = 1;
    sockaddr_in source = loopback(0);
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    const sockaddr_in target = loopback(port);
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0)
        return -1;
    return connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target);
}

int backend_port = 0; // set in the parent before each fork
int idle_epoll = -1;  // the idle wait's set, made before confinement as the responder does

// A stream socket connected to the stand-in backend (the connect may still be under way).
int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd == -1)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS)
        return -errno;
    return fd;
}

// What a child is confined by: the responder's filter (in its shape), Landlock, and the
// supervisor's filter under them, as a worker forked by the supervisor inherits it.
struct Layers {
    bool filter = true;
    bool landlock = false;
    FilterShape shape = FilterShape::number_first;
    bool supervisor = false;
};

// Runs body in a child confined by these layers, its standard error on /dev/null; returns how
// it ended.
int run_layered(void (*body)(), const Layers &layers)
{
    const int listener = listening_socket();
    const int backend = listening_socket();
    EXPECT_NE(listener, -1);
    EXPECT_NE(backend, -1);
    backend_port = port_of(backend);
    idle_epoll = epoll_create1(EPOLL_CLOEXEC);
    EXPECT_NE(idle_epoll, -1);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(listener, STDIN_FILENO) != STDIN_FILENO || dup2(null, STDERR_FILENO) == -1)
            _exit(101);
        FilterProgram program;
        build_supervisor_filter(&program);
        if (layers.supervisor && !install_filter(program))
            _exit(103);
        if (layers.landlock && !install_landlock(backend_port))
            _exit(102);
        build_responder_filter(&program, layers.shape);
        if (layers.filter && !install_filter(program))
            _exit(100);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(listener);
    close(backend);
    close(idle_epoll);
    return status;
}

// The responder alone: its filter in that shape, or Landlock only.
int run_as_responder(void (*body)(), bool filter, bool landlock,
                     FilterShape shape = FilterShape::number_first)
{
    Layers layers;
    layers.filter = filter;
    layers.landlock = landlock;
    layers.shape = shape;
    return run_layered(body, layers);
}

const Call ALLOWED[] = {
    {"accept_on_stdin",
     [] {
         if (accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) != -1)
             _exit(11);
     }},
    {"backend_exchange",
     [] {
         // The first send tells whether the connect went through; on the loopback it has.
         const int fd = connect_to(backend_port);
         if (fd < 0 || send(fd, "x", 1, MSG_NOSIGNAL) != 1)
             _exit(12);
         char byte = 0;
         (void)recv(fd, &byte, 1, MSG_DONTWAIT);
         (void)!read(fd, &byte, 0);
         shutdown(fd, SHUT_WR);
         close(fd);
     }},
    // The backend connection from another loopback source address, its port left to connect.
    {"loopback_source",
     [] {
         const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
         if (connect_from_second_source(fd, backend_port) != 0 && errno != EINPROGRESS)
             _exit(14);
         close(fd);
     }},
    // The peek offset of a held connection's input.
    {"peek_offset",
     [] {
         const int off = 0;
         if (setsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off) != 0 &&
             errno != EOPNOTSUPP)
             _exit(16);
     }},
    {"ipv6_stream_socket",
     [] {
         const int fd = socket(AF_INET6, SOCK_STREAM, 0);
         if (fd != -1)
             close(fd);
     }},
    {"idle_wait",
     [] {
         epoll_event watch{};
         watch.events = EPOLLIN | EPOLLEXCLUSIVE;
         sigset_t mask;
         sigemptyset(&mask);
         if (epoll_ctl(idle_epoll, EPOLL_CTL_ADD, STDIN_FILENO, &watch) != 0 ||
             epoll_pwait(idle_epoll, &watch, 1, 0, &mask) < 0 ||
             epoll_ctl(idle_epoll, EPOLL_CTL_DEL, STDIN_FILENO, &watch) != 0)
             _exit(13);
     }},
    // A stop's linger reads the clock; the call itself, as where the vDSO cannot serve it.
    {"read_the_clock",
     [] {
         timespec now{};
         if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC_COARSE, &now) != 0)
             _exit(15);
     }},
    // The journal's lines; an empty write makes the call without writing anything.
    {"write_stderr",
     [] {
         if (write(STDERR_FILENO, "", 0) != 0)
             _exit(16);
     }},
    {"allocate_and_release",
     [] {
         char *large = static_cast<char *>(std::calloc(64U << 20, 1));
         if (large == nullptr)
             _exit(11);
         large[(64U << 20) - 1] = 'x';
         std::free(large);
     }},
};

const Call FORBIDDEN[] = {
    {"open_a_file", [] { open("/dev/null", O_RDONLY); }},
    {"write_a_socket", [] { (void)!write(STDIN_FILENO, "x", 1); }},
    {"execve", [] { execl("/bin/true", "true", nullptr); }},
    {"write_stdout", [] { (void)!write(STDOUT_FILENO, "x", 1); }},
    {"listen", [] { listen(STDIN_FILENO, 16); }},
    {"ipv6_bind",
     [] {
         const int fd = socket(AF_INET6, SOCK_STREAM, 0);
         sockaddr_in6 address{};
         address.sin6_family = AF_INET6;
         address.sin6_addr = in6addr_loopback;
         bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
     }},
    {"other_socket_option",
     [] {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         const int on = 1;
         setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
     }},
    // The option's number at another level is another option.
    {"same_number_other_level",
     [] {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         const int on = 1;
         setsockopt(fd, SOL_SOCKET, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
     }},
    {"peek_offset_number_at_another_level",
     [] {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         const int on = 1;
         setsockopt(fd, IPPROTO_IP, SO_PEEK_OFF, &on, sizeof on);
     }},
    {"accept_on_another_descriptor", [] { accept4(3, nullptr, nullptr, SOCK_NONBLOCK); }},
    {"plain_accept", [] { syscall(SYS_accept, STDIN_FILENO, nullptr, nullptr); }},
    {"unix_socket", [] { socket(AF_UNIX, SOCK_STREAM, 0); }},
    {"datagram_socket", [] { socket(AF_INET, SOCK_DGRAM, 0); }},
    {"raw_socket", [] { socket(AF_INET, SOCK_RAW, IPPROTO_TCP); }},
    // A multipath TCP stream connects past Landlock's port rule, which covers TCP only; only the
    // default protocol is let through, so TCP named outright is refused too.
    {"mptcp_socket", [] { socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP); }},
    {"mptcp_ipv6_socket", [] { socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_MPTCP); }},
    {"tcp_named_socket", [] { socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }},
    {"fast_open_connect",
     [] {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         const sockaddr_in address = loopback(backend_port);
         sendto(fd, "x", 1, MSG_FASTOPEN, reinterpret_cast<const sockaddr *>(&address),
                sizeof address);
     }},
    {"getpid", [] { syscall(SYS_getpid); }},
    {"new_epoll_set", [] { epoll_create1(0); }},
    // The loop waits in epoll_pwait alone and learns a connect's outcome from its first send.
    {"poll_wait",
     [] {
         pollfd in{STDIN_FILENO, POLLIN, 0};
         poll(&in, 1, 0);
     }},
    {"read_socket_option",
     [] {
         int error = 0;
         socklen_t length = sizeof error;
         getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ERROR, &error, &length);
     }},
    {"executable_mapping",
     [] { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
    {"x32_read", [] { syscall(0x40000000 | SYS_read, STDIN_FILENO, nullptr, 0); }},
};

class ResponderAllowedCall : public testing::TestWithParam<ShapedCall>
{
};

TEST_P(ResponderAllowedCall, RunsConfined)
{
    if (SANITIZED)
        GTEST_SKIP() << "sanitizer runtime";
    const auto &[row, shape] = GetParam();
    const int status = run_as_responder(row.call, true, false, shape);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << described(status);
}

class ResponderForbiddenCall : public testing::TestWithParam<ShapedCall>
{
};

TEST_P(ResponderForbiddenCall, KillsWithSigsys)
{
    const auto &[row, shape] = GetParam();
    const int status = run_as_responder(row.call, true, false, shape);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << described(status);
}

INSTANTIATE_TEST_SUITE_P(Loop, ResponderAllowedCall,
                         testing::Combine(testing::ValuesIn(ALLOWED), testing::ValuesIn(SHAPES)),
                         call_name);
INSTANTIATE_TEST_SUITE_P(Loop, ResponderForbiddenCall,
                         testing::Combine(testing::ValuesIn(FORBIDDEN), testing::ValuesIn(SHAPES)),
                         call_name);

// A worker runs its whole life under the supervisor's filter as well: each of the loop's calls
// passes both, also with Landlock stacked on top as the worker installs it.
class WorkerAllowedCall : public testing::TestWithParam<Call>
{
};

TEST_P(WorkerAllowedCall, RunsUnderBothFilters)
{
    if (SANITIZED)
        GTEST_SKIP() << "sanitizer runtime";
    Layers layers;
    layers.supervisor = true;
    layers.landlock = landlock_abi() > 0;
    const int status = run_layered(GetParam().call, layers);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << described(status);
}

INSTANTIATE_TEST_SUITE_P(Loop, WorkerAllowedCall, testing::ValuesIn(ALLOWED),
                         [](const testing::TestParamInfo<Call> &row) { return row.param.name; });

// The supervisor's own calls under its filter alone: a worker forked and reaped, a signal
// forwarded, the timed wait for its signals, a line on standard error; and a worker's
// start-up in the child, up to its own confinement.
const Call SUPERVISOR_ALLOWED[] = {
    {"fork_and_reap",
     [] {
         const pid_t child = fork();
         if (child == 0)
             _exit(0);
         int status = 0;
         if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
             _exit(30);
     }},
    {"forward_a_stop",
     [] {
         const pid_t child = fork();
         if (child == 0) {
             sigset_t none;
             sigemptyset(&none);
             sigaddset(&none, SIGUSR1);
             for (;;)
                 sigwaitinfo(&none, nullptr);
         }
         int status = 0;
         if (kill(child, SIGTERM) != 0 || waitpid(child, &status, 0) != child ||
             !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
             _exit(31);
     }},
    {"timed_signal_wait",
     [] {
         sigset_t waited;
         sigemptyset(&waited);
         sigaddset(&waited, SIGCHLD);
         sigprocmask(SIG_BLOCK, &waited, nullptr);
         const timespec none{0, 1000000};
         if (sigtimedwait(&waited, nullptr, &none) != -1 || errno != EAGAIN)
             _exit(32);
     }},
    {"write_stderr",
     [] {
         if (write(STDERR_FILENO, "x\n", 2) != 2)
             _exit(33);
     }},
    {"worker_start",
     [] {
         const pid_t child = fork();
         if (child == 0) {
             rlimit files{};
             if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() <= 0 ||
                 signal(SIGHUP, SIG_IGN) == SIG_ERR || getrlimit(RLIMIT_NOFILE, &files) != 0 ||
                 setrlimit(RLIMIT_NOFILE, &files) != 0 ||
                 fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK) != 0 ||
                 epoll_create1(EPOLL_CLOEXEC) == -1)
                 _exit(34);
             (void)install_landlock(backend_port);
             FilterProgram program;
             build_responder_filter(&program);
             _exit(install_filter(program) ? 0 : 35);
         }
         int status = 0;
         if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
             _exit(36);
     }},
};

const Call SUPERVISOR_FORBIDDEN[] = {
    {"open_a_file", [] { open("/dev/null", O_RDONLY); }},
    {"execve", [] { execl("/bin/true", "true", nullptr); }},
    {"write_stdout", [] { (void)!write(STDOUT_FILENO, "x", 1); }},
    {"listen", [] { listen(STDIN_FILENO, 16); }},
    {"unix_socket", [] { socket(AF_UNIX, SOCK_STREAM, 0); }},
    {"getpid", [] { syscall(SYS_getpid); }},
    {"ptrace", [] { syscall(SYS_ptrace, 0, 0, 0, 0); }},
};

class SupervisorCall : public testing::TestWithParam<Call>
{
};

TEST_P(SupervisorCall, RunsConfined)
{
    if (SANITIZED)
        GTEST_SKIP() << "sanitizer runtime";
    Layers layers;
    layers.supervisor = true;
    layers.filter = false;
    const int status = run_layered(GetParam().call, layers);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << described(status);
}

class SupervisorForbiddenCall : public testing::TestWithParam<Call>
{
};

TEST_P(SupervisorForbiddenCall, KillsWithSigsys)
{
    Layers layers;
    layers.supervisor = true;
    layers.filter = false;
    const int status = run_layered(GetParam().call, layers);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << described(status);
}

INSTANTIATE_TEST_SUITE_P(Supervisor, SupervisorCall, testing::ValuesIn(SUPERVISOR_ALLOWED),
                         [](const testing::TestParamInfo<Call> &row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Supervisor, SupervisorForbiddenCall,
                         testing::ValuesIn(SUPERVISOR_FORBIDDEN),
                         [](const testing::TestParamInfo<Call> &row) { return row.param.name; });

// Why Landlock's network rules cannot be checked in this process, or empty when they can. A
// container's manager may refuse the Landlock calls with its own filter, whatever the kernel has:
// the errno and this process's seccomp mode tell that apart from a kernel without them.
std::string landlock_network_missing()
{
    errno = 0;
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the ABI version */);
    const int error = errno;
    if (abi >= 4)
        return {};
    if (abi > 0)
        return "this kernel's Landlock has no network rules (ABI " + std::to_string(abi) + ")";
    std::ifstream status("/proc/self/status");
    std::string line;
    bool filtered = false;
    while (std::getline(status, line))
        filtered = filtered || line == "Seccomp:\t2";
    const std::string refused =
        "the Landlock calls are refused (" + std::string(strerrorname_np(error)) + ")";
    if (error == EOPNOTSUPP)
        return refused + ": this kernel has Landlock but it is off (not in its lsm= list)";
    if (filtered)
        return refused + " by a system-call filter around this process (a container's manager's?); "
                         "the kernel may have Landlock all the same";
    if (error == ENOSYS)
        return refused + ": this kernel has no Landlock";
    return refused;
}

// Under a filter that refuses the Landlock calls, as a container's manager may install, the
// reason names the filter and not the kernel.
TEST(LandlockSkipReason, NamesAFilterThatRefusesTheCalls)
{
    for (const int refusal : {EPERM, ENOSYS}) {
        const pid_t pid = fork();
        if (pid == 0) {
            sock_filter code[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
                BPF_STMT(BPF_RET | BPF_K,
                         SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{sizeof code / sizeof code[0], code};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                _exit(10);
            const std::string why = landlock_network_missing();
            _exit(why.find("system-call filter") != std::string::npos ? 0 : 11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "refused with " << strerrorname_np(refusal) << ": " << described(status);
    }
}

// Landlock alone: the backend's port connects, also from a source address bound at port 0;
// another port, a bind to any other port and a file are refused.
TEST(ResponderLandlock, ConnectsToTheBackendPortOnly)
{
    if (const std::string why = landlock_network_missing(); !why.empty())
        GTEST_SKIP() << why;
    const int other = listening_socket();
    ASSERT_NE(other, -1);
    static int other_port;
    other_port = port_of(other);
    const int status = run_as_responder(
        [] {
            const int backend = connect_to(backend_port);
            if (backend < 0)
                _exit(20);
            if (connect_to(other_port) != -EACCES)
                _exit(21);
            if (connect_from_second_source(socket(AF_INET, SOCK_STREAM, 0), backend_port) != 0)
                _exit(22);
            const int other_fd = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in fixed = loopback(other_port);
            if (bind(other_fd, reinterpret_cast<const sockaddr *>(&fixed), sizeof fixed) != -1 ||
                errno != EACCES)
                _exit(24);
            if (open("/dev/null", O_RDONLY) != -1 || errno != EACCES)
                _exit(23);
        },
        false, true);
    close(other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << described(status);
}

} // namespace responder

} // namespace
