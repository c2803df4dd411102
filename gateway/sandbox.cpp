// A seccomp-bpf allow-list for the gateway after its backend connection is open.
#include "sandbox.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cstddef>
#include <cstdint>

#ifndef GATEWAY_SANDBOX_ENABLED
#error "GATEWAY_SANDBOX_ENABLED must be defined by the build (0 or 1)"
#endif

namespace
{

// Every call the request makes from the body read to the process end besides mmap, which is
// checked apart; found with strace -f on each path (normal, fatal 500 with discard, refused
// buffer, 64 MiB body, exit flush).
constexpr std::array<std::uint32_t, 11> ALLOWED_CALLS = {
    SYS_read,     // body intake and the discard before a fatal 500
    SYS_write,    // stdio's flush of the response at exit
    SYS_sendto,   // send() of the payload
    SYS_recvfrom, // recv() of the reply
    SYS_shutdown, // end of the sending direction
    SYS_close,    // the backend connection
    SYS_brk,      // malloc growing and trimming the main heap
    SYS_munmap,   // free() of a body that calloc mapped
    SYS_exit_group,
    // No signal handler is installed, so these two cannot occur today; they are the kernel's
    // own ways of resuming an interrupted call and must never be what kills a request.
    SYS_restart_syscall,
    SYS_rt_sigreturn,
};

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

constexpr sock_filter jump(std::uint32_t k, std::size_t if_true, std::size_t if_false)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint8_t>(if_true),
                       static_cast<std::uint8_t>(if_false), k};
}

constexpr std::uint32_t ARCH_OFFSET = offsetof(seccomp_data, arch);
constexpr std::uint32_t NR_OFFSET = offsetof(seccomp_data, nr);
// The low half of mmap's third argument (prot) on a little-endian machine.
constexpr std::uint32_t PROT_OFFSET = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);

constexpr std::size_t PROGRAM_LENGTH = ALLOWED_CALLS.size() + 8;
constexpr std::size_t KILL = PROGRAM_LENGTH - 2;
constexpr std::size_t ALLOW = PROGRAM_LENGTH - 1;

// Architecture check, then mmap (allowed unless it asks for executable memory, so no code can
// be mapped), then one comparison per allowed call. Exact numbers also refuse x32 calls.
constexpr std::array<sock_filter, PROGRAM_LENGTH> build_program()
{
    std::array<sock_filter, PROGRAM_LENGTH> program{};
    program[0] = statement(BPF_LD | BPF_W | BPF_ABS, ARCH_OFFSET);
    program[1] = jump(AUDIT_ARCH_X86_64, 0, KILL - 2);
    program[2] = statement(BPF_LD | BPF_W | BPF_ABS, NR_OFFSET);
    program[3] = jump(SYS_mmap, 0, 2);
    program[4] = statement(BPF_LD | BPF_W | BPF_ABS, PROT_OFFSET);
    program[5] = sock_filter{BPF_JMP | BPF_JSET | BPF_K, static_cast<std::uint8_t>(KILL - 6),
                             static_cast<std::uint8_t>(ALLOW - 6), PROT_EXEC};
    std::size_t i = 6;
    for (const std::uint32_t call : ALLOWED_CALLS) {
        program[i] = jump(call, ALLOW - (i + 1), 0);
        ++i;
    }
    program[KILL] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[ALLOW] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return program;
}

} // namespace

bool install_syscall_filter()
{
    static constexpr std::array<sock_filter, PROGRAM_LENGTH> program = build_program();
    sock_fprog filter{};
    filter.len = static_cast<unsigned short>(program.size());
    filter.filter = const_cast<sock_filter *>(program.data());
    // no_new_privs lets an unprivileged process install a filter and keeps any later exec
    // from gaining privileges; the gateway never execs, so it costs nothing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

void confine_request()
{
    // A kernel that refuses the filter (no seccomp, or a stricter one already in place) leaves
    // the process unconfined rather than failing the request: the filter only narrows what a
    // compromised process could do, and the refusal comes from the host, never from the request.
    if (GATEWAY_SANDBOX_ENABLED != 0)
        (void)install_syscall_filter();
}
