// What installing the request filter costs a process, by the shape of the program: started
// like the floor (a fixed page, then exit), after installing one of these shapes.
// Usage: bench-filter-cost none|one|linear|tree
//   one     a single instruction that allows everything
//   linear  the earlier shape: the architecture, mmap's protection, then one comparison per
//           allowed call (11 calls, 19 instructions)
//   tree    the gateway's own request filter (a balanced comparison tree with checks of the
//           descriptors)
#include "sandbox.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    FilterProgram program{};
    if (std::strcmp(argv[1], "one") == 0) {
        program.code[0] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        program.length = 1;
    } else if (std::strcmp(argv[1], "linear") == 0) {
        build_linear(&program);
    } else if (std::strcmp(argv[1], "tree") == 0) {
        build_request_filter(3, &program);
    } else if (std::strcmp(argv[1], "none") != 0) {
        return 2;
    }
    if (program.length > 0 && !install_filter(program))
        return 3;
    static const char page[] = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\nhello\n";
    const auto size = static_cast<ssize_t>(sizeof page - 1);
    return write(STDOUT_FILENO, page, sizeof page - 1) == size ? 0 : 1;
}
