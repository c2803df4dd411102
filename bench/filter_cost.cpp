// What a seccomp filter costs a process, by the shape of its program: the install (started like
// the floor: a fixed page, then exit, after installing one of these shapes), and the calls made
// under it afterwards.
// Usage: bench-filter-cost SHAPE [REPEATS]     bench-filter-cost --length SHAPE
//   none                      no filter
//   one                       a single instruction that allows everything
//   linear                    the earlier shape: the architecture, mmap's protection, then one
//                             comparison per allowed call (11 calls, 19 instructions)
//   request-number-first      the request filter opening with the architecture and the number
//                             (the kernel precomputes its calls allowed outright at install)
//   request-argument-first    the request filter opening with an argument load (the kernel
//                             precomputes nothing), as CGI mode installs it
//   responder-number-first    the responder's filter, each shape
//   responder-argument-first
// With REPEATS (none, one and the responder's shapes only), the calls of one responder request
// are made REPEATS times after the install, with arguments that fail at once, and no page is
// written: the difference from none is the filter's cost on a long-lived process's calls.
// --length prints the program's instruction count and installs nothing.
#include "sandbox.h"
#include "timing.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

constexpr sock_filter jump(std::uint32_t k, std::size_t if_true, std::size_t if_false)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint8_t>(if_true),
                       static_cast<std::uint8_t>(if_false), k};
}

// The earlier filter, instruction for instruction.
void build_linear(FilterProgram *program)
{
    constexpr std::uint32_t calls[] = {
        SYS_read, SYS_write,  SYS_sendto,     SYS_recvfrom,        SYS_shutdown,    SYS_close,
        SYS_brk,  SYS_munmap, SYS_exit_group, SYS_restart_syscall, SYS_rt_sigreturn};
    constexpr std::size_t length = sizeof calls / sizeof calls[0] + 8;
    constexpr std::size_t kill = length - 2;
    constexpr std::size_t allow = length - 1;
    sock_filter *code = program->code;
    code[0] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    code[1] = jump(AUDIT_ARCH_X86_64, 0, kill - 2);
    code[2] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    code[3] = jump(SYS_mmap, 0, 2);
    code[4] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 16);
    code[5] = sock_filter{BPF_JMP | BPF_JSET | BPF_K, static_cast<std::uint8_t>(kill - 6),
                          static_cast<std::uint8_t>(allow - 6), PROT_EXEC};
    std::size_t i = 6;
    for (const std::uint32_t call : calls) {
        code[i] = jump(call, allow - (i + 1), 0);
        ++i;
    }
    code[kill] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    code[allow] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program->length = static_cast<unsigned short>(length);
}

// The shape named, into program; false for an unknown name. *responder tells whether the
// responder's calls may run under it.
bool build_shape(const char *name, FilterProgram *program, bool *responder)
{
    *responder = true;
    if (std::strcmp(name, "none") == 0) {
        program->length = 0;
    } else if (std::strcmp(name, "one") == 0) {
        program->code[0] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        program->length = 1;
    } else if (std::strcmp(name, "responder-number-first") == 0) {
        build_responder_filter(program, FilterShape::number_first);
    } else if (std::strcmp(name, "responder-argument-first") == 0) {
        build_responder_filter(program, FilterShape::argument_first);
    } else {
        *responder = false;
        if (std::strcmp(name, "linear") == 0)
            build_linear(program);
        else if (std::strcmp(name, "request-number-first") == 0)
            build_request_filter(3, program, FilterShape::number_first);
        else if (std::strcmp(name, "request-argument-first") == 0)
            build_request_filter(3, program, FilterShape::argument_first);
        else
            return false;
    }
    return true;
}

// The responder's calls of one request as strace shows them (13: accept4 and the connection into
// the loop's set, its read, the backend's socket, connect, send and shutdown, the backend into
// the set, the wait, the reply's receive, the backend's close, the answer and the connection's
// close), on descriptors that make each fail at once but the socket, which is real.
void responder_calls()
{
    char byte = 0;
    epoll_event event{};
    sigset_t mask;
    sigemptyset(&mask);
    accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    epoll_ctl(-1, EPOLL_CTL_ADD, -1, &event);
    (void)!read(-1, &byte, 1);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(-1, nullptr, 0);
    sendto(-1, &byte, 1, MSG_NOSIGNAL, nullptr, 0);
    shutdown(-1, SHUT_WR);
    epoll_ctl(-1, EPOLL_CTL_ADD, -1, &event);
    epoll_pwait(-1, &event, 1, 0, &mask);
    recvfrom(-1, &byte, 1, 0, nullptr, nullptr);
    close(fd);
    sendto(-1, &byte, 1, MSG_NOSIGNAL, nullptr, 0);
    close(-1);
}

} // namespace

int main(int argc, char **argv)
{
    FilterProgram program{};
    bool responder = false;
    if (argc == 3 && std::strcmp(argv[1], "--length") == 0) {
        if (!build_shape(argv[2], &program, &responder))
            return 2;
        std::printf("%u\n", static_cast<unsigned>(program.length));
        return 0;
    }
    if ((argc != 2 && argc != 3) || !build_shape(argv[1], &program, &responder))
        return 2;
    long repeats = 0;
    if (argc == 3 && (!responder || !bench::whole_number(argv[2], 100000000, &repeats)))
        return 2;
    if (program.length > 0 && !install_filter(program))
        return 3;
    if (repeats > 0) {
        for (long i = 0; i < repeats; ++i)
            responder_calls();
        return 0;
    }
    static const char page[] = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\nhello\n";
    const auto size = static_cast<ssize_t>(sizeof page - 1);
    return write(STDOUT_FILENO, page, sizeof page - 1) == size ? 0 : 1;
}
