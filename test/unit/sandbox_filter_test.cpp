// The system-call filter in forked children: what the request needs runs, anything else kills.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Runs body in a child that installed the filter first; returns its wait status. Core dumps of
// the expected kills are turned off so they litter nothing.
int run_confined(void (*body)())
{
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (!install_syscall_filter())
            _exit(100);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool killed_by_sigsys(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
}

// What the rest of a request does: pipe I/O, small and mapped allocations, their release.
void request_like_calls()
{
    // A 64 MiB calloc is served by mmap and released by munmap, a small one from the heap.
    char *small = static_cast<char *>(std::calloc(8193, 1));
    char *large = static_cast<char *>(std::calloc(64U << 20, 1));
    if (small == nullptr || large == nullptr)
        _exit(11);
    large[(64U << 20) - 1] = 'x';
    std::free(large);
    std::free(small);
    void *map = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || munmap(map, 1 << 20) != 0)
        _exit(12);
    shutdown(-1, SHUT_WR);
    close(-1);
}

// A sanitizer runtime makes calls of its own (shadow memory, interceptors) that the gateway's
// allocator never makes; the allowed paths are checked on the product's own build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST(SandboxFilter, RequestCallsRunConfined)
{
    if (SANITIZED)
        GTEST_SKIP() << "sanitizer runtime";
    const int status = run_confined(request_like_calls);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SandboxFilter, PipeReadAndWriteRunConfined)
{
    if (SANITIZED)
        GTEST_SKIP() << "sanitizer runtime";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!install_syscall_filter())
            _exit(100);
        const char byte = 'z';
        char back = 0;
        if (write(fds[1], &byte, 1) != 1 || read(fds[0], &back, 1) != 1 || back != 'z')
            _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct Forbidden {
    const char *name;
    void (*call)();
};

const Forbidden FORBIDDEN[] = {
    {"open_a_file", [] { open("/dev/null", O_RDONLY); }},
    {"new_socket", [] { socket(AF_INET, SOCK_STREAM, 0); }},
    {"getpid", [] { syscall(SYS_getpid); }},
    {"executable_mapping",
     [] { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
    {"mprotect",
     [] {
         static char page[4096] __attribute__((aligned(4096)));
         mprotect(page, sizeof page, PROT_READ);
     }},
    // The x32 number of write: the same call, reached through the other ABI.
    {"x32_write", [] { syscall(0x40000000 | SYS_write, -1, nullptr, 0); }},
};

std::string param_name(const testing::TestParamInfo<Forbidden> &row)
{
    return row.param.name;
}

class ForbiddenCall : public testing::TestWithParam<Forbidden>
{
};

TEST_P(ForbiddenCall, KillsWithSigsys)
{
    const int status = run_confined(GetParam().call);
    EXPECT_TRUE(killed_by_sigsys(status))
        << (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
}

INSTANTIATE_TEST_SUITE_P(Calls, ForbiddenCall, testing::ValuesIn(FORBIDDEN), param_name);

// i386 call 1 is exit, while x86-64 call 1 (write) is allowed: only the architecture check
// stops the 32-bit entry from ending the process normally.
void i386_exit()
{
    asm volatile("int $0x80" : : "a"(1), "b"(0) : "memory");
}

TEST(SandboxFilter, OtherArchitectureEntryKills)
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

    EXPECT_TRUE(killed_by_sigsys(run_confined(i386_exit)));
}

} // namespace
