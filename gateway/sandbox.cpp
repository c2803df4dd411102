// Descriptor clean-up at start, the seccomp-bpf programs of a request and of the responder,
// and the responder's Landlock ruleset.
#include "sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <netinet/in.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#ifndef GATEWAY_SANDBOX_ENABLED
#error "GATEWAY_SANDBOX_ENABLED must be defined by the build (0 or 1)"
#endif

namespace
{

// What a rule asks of a call besides its number.
enum class Check : std::uint8_t {
    any,            // nothing more
    fd_is,          // its first argument is this descriptor
    not_executable, // mmap: its protection (third argument) has no PROT_EXEC
    stream_socket,  // socket: an IPv4 or IPv6 stream socket of the default protocol (TCP)
    no_fast_open,   // sendto: no MSG_FASTOPEN, which would connect past connect's checks
    ipv4_address,   // bind: an address of sockaddr_in's length (Landlock checks its port)
    socket_option,  // setsockopt: IPPROTO_IP's IP_BIND_ADDRESS_NO_PORT or SOL_SOCKET's
                    // SO_PEEK_OFF, and no other option
};

// Landlock's interface, defined here because the system's headers may predate its network
// rules (ABI 4) and scopes (ABI 6).
constexpr unsigned LANDLOCK_VERSION_FLAG = 1U << 0;
constexpr std::uint64_t FS_RIGHTS_ABI1 = (1ULL << 13) - 1;              // execute .. make_sym
constexpr std::uint64_t FS_RIGHTS_ABI2 = FS_RIGHTS_ABI1 | (1ULL << 13); // refer
constexpr std::uint64_t FS_RIGHTS_ABI3 = FS_RIGHTS_ABI2 | (1ULL << 14); // truncate
constexpr std::uint64_t FS_RIGHTS_ABI5 = FS_RIGHTS_ABI3 | (1ULL << 15); // ioctl_dev
constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;
constexpr int LANDLOCK_RULE_NET_PORT_TYPE = 2;
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
struct NetPortAttr {
    std::uint64_t allowed_access;
    std::uint64_t port;
};

// Stands for the backend connection's descriptor in the table below.
constexpr std::uint32_t BACKEND = UINT32_MAX;

struct Rule {
    std::uint32_t nr;
    Check check;
    std::uint32_t fd;
};

// Every call a request makes once its backend is connected and its buffers are allocated, found
// with strace -f on each path (page, redirect, fatal 500 with the body discarded, refused
// buffers, 64 MiB body, the exit flush, the allocator under every GLIBC_TUNABLES setting), in
// ascending order of number. Nothing is allocated under the filter, so it maps no memory.
constexpr Rule REQUEST_RULES[] = {
    {SYS_read, Check::fd_is, STDIN_FILENO},   // the body, also when discarded before a 500
    {SYS_write, Check::fd_is, STDOUT_FILENO}, // the response, written once at the end
    {SYS_close, Check::fd_is, BACKEND},
    {SYS_poll, Check::any, 0},   // waiting for the body on a non-blocking standard input
    {SYS_munmap, Check::any, 0}, // free() of a body that calloc mapped
    {SYS_brk, Check::any, 0},    // free() trimming the heap
    // No signal handler is installed, so this and restart_syscall cannot occur today; they are
    // the kernel's own ways of resuming an interrupted call and must never kill a request.
    {SYS_rt_sigreturn, Check::any, 0},
    {SYS_sendto, Check::fd_is, BACKEND},
    {SYS_recvfrom, Check::fd_is, BACKEND},
    {SYS_shutdown, Check::fd_is, BACKEND},
    {SYS_restart_syscall, Check::any, 0},
    {SYS_exit_group, Check::any, 0},
};

// Every call of the responder's loop once it is confined: waiting on the listening socket and
// the connections, taking a connection, the backend connect and exchange, the allocator, the
// journal's lines, the stopping signals' handler's return, and the exit; in ascending order of
// number. The descriptors are new with each connection, so only accept4's is fixed.
constexpr Rule RESPONDER_RULES[] = {
    {SYS_read, Check::any, 0},                // the server's records
    {SYS_write, Check::fd_is, STDERR_FILENO}, // the journal's lines
    {SYS_close, Check::any, 0},               // connections and backend sockets
    {SYS_mmap, Check::not_executable, 0},
    {SYS_munmap, Check::any, 0},
    {SYS_brk, Check::any, 0},
    {SYS_rt_sigreturn, Check::any, 0}, // the end of the stopping signals' handler
    {SYS_madvise, Check::any, 0},
    {SYS_socket, Check::stream_socket, 0},
    {SYS_connect, Check::any, 0}, // the port is Landlock's to check: seccomp cannot read it
    {SYS_sendto, Check::no_fast_open, 0},
    {SYS_recvfrom, Check::any, 0},
    {SYS_shutdown, Check::any, 0},
    // The backend connection's loopback source address, its port left to the connect.
    {SYS_bind, Check::ipv4_address, 0},
    // A source bind that leaves the port to the connect; the peek offset of a connection whose
    // input is held, so that the look for an abort peeks each arriving byte once.
    {SYS_setsockopt, Check::socket_option, 0},
    {SYS_restart_syscall, Check::any, 0},
    {SYS_clock_gettime, Check::any, 0}, // the loop's coarse clock, where the vDSO cannot read it
    {SYS_exit_group, Check::any, 0},
    {SYS_epoll_ctl, Check::any, 0},   // connections and backends in and out of the loop's set
    {SYS_epoll_pwait, Check::any, 0}, // the loop's one wait, the stopping signals let through
    {SYS_accept4, Check::fd_is, STDIN_FILENO},
};

// What the supervisor's filter adds to the responder's rules: the supervisor's own calls and
// a worker's start-up (signals, the descriptor limit, its epoll set, its own Landlock ruleset
// and filter), since a worker forked from the supervisor inherits its filter and then makes
// every call of its loop under it too. In ascending order of number. No open, no exec, no
// listen: the workers' sockets come from descriptor 0 and the backend connect alone.
constexpr Rule SUPERVISOR_OWN_RULES[] = {
    {SYS_rt_sigaction, Check::any, 0},   // a worker's handlers
    {SYS_rt_sigprocmask, Check::any, 0}, // a worker's mask, set after the fork
    {SYS_clone, Check::any, 0},          // fork
    {SYS_wait4, Check::any, 0},
    {SYS_kill, Check::any, 0},  // a stopping signal forwarded to the workers
    {SYS_fcntl, Check::any, 0}, // a worker's non-blocking listening socket
    {SYS_getppid, Check::any, 0},
    {SYS_rt_sigtimedwait, Check::any, 0}, // the supervisor's one wait
    {SYS_prctl, Check::any, 0},           // a worker's parent-death signal, no_new_privs, filter
    {SYS_set_robust_list, Check::any, 0}, // the C library's fork, in the child
    {SYS_epoll_create1, Check::any, 0},
    {SYS_prlimit64, Check::any, 0}, // a worker raises its descriptor limit
    {SYS_landlock_create_ruleset, Check::any, 0},
    {SYS_landlock_add_rule, Check::any, 0},
    {SYS_landlock_restrict_self, Check::any, 0},
};

constexpr std::size_t RESPONDER_RULE_COUNT = sizeof RESPONDER_RULES / sizeof RESPONDER_RULES[0];
constexpr std::size_t SUPERVISOR_RULE_COUNT =
    RESPONDER_RULE_COUNT + sizeof SUPERVISOR_OWN_RULES / sizeof SUPERVISOR_OWN_RULES[0];
struct SupervisorRules {
    Rule rules[SUPERVISOR_RULE_COUNT];
};

// The responder's rules and the supervisor's own, merged in ascending order when compiled, so
// that a call the loop comes to need is let through under the supervisor as well.
constexpr SupervisorRules merged_supervisor_rules()
{
    SupervisorRules merged{};
    std::size_t a = 0;
    std::size_t b = 0;
    for (Rule &rule : merged.rules) {
        const bool from_responder =
            b == SUPERVISOR_RULE_COUNT - RESPONDER_RULE_COUNT ||
            (a < RESPONDER_RULE_COUNT && RESPONDER_RULES[a].nr < SUPERVISOR_OWN_RULES[b].nr);
        rule = from_responder ? RESPONDER_RULES[a++] : SUPERVISOR_OWN_RULES[b++];
    }
    return merged;
}
constexpr SupervisorRules SUPERVISOR_RULES = merged_supervisor_rules();

// A rule table as the tree builder takes it.
struct Rules {
    const Rule *rules;
    std::size_t count;
};
// Built where they are used, never stored: a stored pointer would cost every CGI request a
// relocation at start.
constexpr Rules request_table()
{
    return {REQUEST_RULES, sizeof REQUEST_RULES / sizeof REQUEST_RULES[0]};
}
constexpr Rules responder_table()
{
    return {RESPONDER_RULES, sizeof RESPONDER_RULES / sizeof RESPONDER_RULES[0]};
}
constexpr Rules supervisor_table()
{
    return {SUPERVISOR_RULES.rules, SUPERVISOR_RULE_COUNT};
}
constexpr std::size_t MAX_RULES = 40;

constexpr bool ascending(Rules table)
{
    for (std::size_t i = 1; i < table.count; ++i) {
        if (table.rules[i - 1].nr >= table.rules[i].nr)
            return false;
    }
    return true;
}
// The supervisor's also says that no call is in both of the tables it merges.
static_assert(ascending(request_table()) && ascending(responder_table()) &&
                  ascending(supervisor_table()),
              "the tree needs the rules in ascending order");

// Instructions of the test a check adds after the tree.
constexpr std::size_t test_length(Check check)
{
    switch (check) {
    case Check::any:
        return 0;
    case Check::stream_socket:
        return 8;
    case Check::socket_option:
        return 7;
    default:
        return 2;
    }
}

// The program's most length: the argument load and its copy, the architecture check and the
// load of the number, a comparison per split and per leaf of the tree, every test as if none
// were shared, and the two returns.
constexpr std::size_t longest_program(Rules table)
{
    std::size_t length = 2 + 3 + 2 * table.count + 2;
    for (std::size_t i = 0; i < table.count; ++i)
        length += test_length(table.rules[i].check);
    return length;
}
static_assert(request_table().count <= MAX_RULES && responder_table().count <= MAX_RULES &&
              supervisor_table().count <= MAX_RULES);
static_assert(longest_program(request_table()) <= FILTER_CAPACITY &&
              longest_program(responder_table()) <= FILTER_CAPACITY &&
              longest_program(supervisor_table()) <= FILTER_CAPACITY);

constexpr std::uint32_t ARCH_OFFSET = offsetof(seccomp_data, arch);
constexpr std::uint32_t NR_OFFSET = offsetof(seccomp_data, nr);
// The low half of an argument on a little-endian machine; descriptors and mmap's protection
// are ints, whose high half the kernel ignores.
constexpr std::uint32_t argument_offset(std::uint32_t i)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
}

// Jump targets are instruction indices while the program is written; the two ends of every
// path, the kill and the allow, are placed last and named by these.
constexpr int TO_KILL = -1;
constexpr int TO_ALLOW = -2;
constexpr int TO_NEXT = -3;

struct Writer {
    Rules table;
    FilterShape shape;
    FilterProgram *program;
    std::size_t length;
    int true_target[FILTER_CAPACITY];
    int false_target[FILTER_CAPACITY];
};

std::size_t put(Writer *w, std::uint16_t code, std::uint32_t k, int if_true = TO_NEXT,
                int if_false = TO_NEXT)
{
    const std::size_t at = w->length++;
    w->program->code[at] = sock_filter{code, 0, 0, k};
    w->true_target[at] = if_true;
    w->false_target[at] = if_false;
    return at;
}

void load(Writer *w, std::uint32_t offset)
{
    put(w, BPF_LD | BPF_W | BPF_ABS, offset);
}

// Rules that ask the same of their call share one test, placed after the tree: the index in
// REQUEST_RULES of the first rule that asks it.
std::size_t first_alike(Rules table, std::size_t i)
{
    const Rule *rules = table.rules;
    std::size_t first = 0;
    while (rules[first].check != rules[i].check || rules[first].fd != rules[i].fd)
        ++first;
    return first;
}

// A jump to the shared test of rule i, resolved once the tests are placed.
constexpr int TO_TEST = -100;
int test_of(const Writer *w, std::size_t i)
{
    return TO_TEST - static_cast<int>(first_alike(w->table, i));
}

// Where a call whose number matched rule i goes: the allow, or its shared test.
int target_of(const Writer *w, std::size_t i)
{
    return w->table.rules[i].check == Check::any ? TO_ALLOW : test_of(w, i);
}

// rules[lo, hi) as a balanced tree of comparisons on the call number held in A: the kernel's
// run at install walks a few of them per number.
void put_tree(Writer *w, std::size_t lo, std::size_t hi)
{
    if (hi - lo == 1) {
        put(w, BPF_JMP | BPF_JEQ | BPF_K, w->table.rules[lo].nr, target_of(w, lo), TO_KILL);
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t split = put(w, BPF_JMP | BPF_JGE | BPF_K, w->table.rules[mid].nr);
    put_tree(w, lo, mid);
    w->true_target[split] = static_cast<int>(w->length);
    put_tree(w, mid, hi);
}

// The rules as a list of comparisons, each falling through to the next: when the kernel runs
// nothing at install, the tree's splits and its leaves' two-way jumps only lengthen the program
// it compiles, and a call walks a dozen comparisons at most.
void put_list(Writer *w)
{
    for (std::size_t i = 0; i < w->table.count; ++i)
        put(w, BPF_JMP | BPF_JEQ | BPF_K, w->table.rules[i].nr, target_of(w, i),
            i + 1 == w->table.count ? TO_KILL : TO_NEXT);
}

// The shared tests, each ending in kill or allow; starts[i] is where rule i's begins.
void put_tests(Writer *w, int backend, std::size_t *starts)
{
    for (std::size_t i = 0; i < w->table.count; ++i) {
        const Rule &rule = w->table.rules[i];
        if (rule.check == Check::any || first_alike(w->table, i) != i)
            continue;
        starts[i] = w->length;
        switch (rule.check) {
        case Check::fd_is:
            // The argument-first shape holds the first argument in X from its opening load.
            if (w->shape == FilterShape::argument_first)
                put(w, BPF_MISC | BPF_TXA, 0);
            else
                load(w, argument_offset(0));
            put(w, BPF_JMP | BPF_JEQ | BPF_K,
                rule.fd == BACKEND ? static_cast<std::uint32_t>(backend) : rule.fd, TO_ALLOW,
                TO_KILL);
            break;
        case Check::not_executable:
            load(w, argument_offset(2));
            put(w, BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, TO_KILL, TO_ALLOW);
            break;
        case Check::stream_socket:
            // The type without its two flags is SOCK_STREAM, the protocol the default (0: TCP;
            // IPPROTO_MPTCP would be a stream too, but Landlock's port rules cover TCP only),
            // the family one of the two.
            load(w, argument_offset(1));
            put(w, BPF_ALU | BPF_AND | BPF_K,
                ~static_cast<std::uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
            put(w, BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, TO_NEXT, TO_KILL);
            load(w, argument_offset(2));
            put(w, BPF_JMP | BPF_JEQ | BPF_K, 0, TO_NEXT, TO_KILL);
            load(w, argument_offset(0));
            put(w, BPF_JMP | BPF_JEQ | BPF_K, AF_INET, TO_ALLOW, TO_NEXT);
            put(w, BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, TO_ALLOW, TO_KILL);
            break;
        case Check::no_fast_open:
            load(w, argument_offset(3));
            put(w, BPF_JMP | BPF_JSET | BPF_K, MSG_FASTOPEN, TO_KILL, TO_ALLOW);
            break;
        case Check::ipv4_address:
            // The length is all seccomp can see of the address: an IPv6 one is refused here,
            // any port but 0 by Landlock, and a bound socket can never listen.
            load(w, argument_offset(2));
            put(w, BPF_JMP | BPF_JEQ | BPF_K, sizeof(sockaddr_in), TO_ALLOW, TO_KILL);
            break;
        case Check::socket_option: {
            // The option's number, then its level: each number is its option at one level only.
            load(w, argument_offset(2));
            const std::size_t other = w->length + 3;
            put(w, BPF_JMP | BPF_JEQ | BPF_K, IP_BIND_ADDRESS_NO_PORT, TO_NEXT,
                static_cast<int>(other));
            load(w, argument_offset(1));
            put(w, BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_IP, TO_ALLOW, TO_KILL);
            put(w, BPF_JMP | BPF_JEQ | BPF_K, SO_PEEK_OFF, TO_NEXT, TO_KILL);
            load(w, argument_offset(1));
            put(w, BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, TO_ALLOW, TO_KILL);
            break;
        }
        case Check::any:
            break;
        }
    }
}

// The offset of a jump at `at` to `target`, all jumps being forward.
std::uint8_t offset_to(std::size_t at, int target, std::size_t kill, std::size_t allow,
                       const std::size_t *starts)
{
    std::size_t to = at + 1;
    if (target == TO_KILL)
        to = kill;
    else if (target == TO_ALLOW)
        to = allow;
    else if (target <= TO_TEST)
        to = starts[TO_TEST - target];
    else if (target >= 0)
        to = static_cast<std::size_t>(target);
    return static_cast<std::uint8_t>(to - (at + 1));
}

// The shape's opening, the architecture check, then the calls: a tree when the kernel runs the
// program at install, else a list. Exact numbers also refuse x32 calls.
void build_filter(Rules table, int backend, FilterShape shape, FilterProgram *program)
{
    Writer w{};
    w.table = table;
    w.shape = shape;
    w.program = program;
    if (shape == FilterShape::argument_first) {
        load(&w, argument_offset(0));
        put(&w, BPF_MISC | BPF_TAX, 0);
    }
    load(&w, ARCH_OFFSET);
    put(&w, BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, TO_NEXT, TO_KILL);
    load(&w, NR_OFFSET);
    if (shape == FilterShape::number_first)
        put_tree(&w, 0, table.count);
    else
        put_list(&w);
    std::size_t starts[MAX_RULES] = {};
    put_tests(&w, backend, starts);
    const std::size_t kill = put(&w, BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    const std::size_t allow = put(&w, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    for (std::size_t i = 0; i < w.length; ++i) {
        sock_filter &op = program->code[i];
        if (BPF_CLASS(op.code) == BPF_JMP) {
            op.jt = offset_to(i, w.true_target[i], kill, allow, starts);
            op.jf = offset_to(i, w.false_target[i], kill, allow, starts);
        }
    }
    program->length = static_cast<unsigned short>(w.length);
}

} // namespace

bool claim_descriptors()
{
    // One poll tells which of the three are closed: those come back with POLLNVAL.
    pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(standard, 3, 0) < 0)
        return false;
    for (int fd = 0; fd < 3; ++fd) {
        // open takes the lowest free number, which is this one.
        if ((standard[fd].revents & POLLNVAL) != 0 && open("/dev/null", O_RDWR) != fd)
            return false;
    }
    // A kernel without close_range leaves them open; the filter still keeps them unreachable.
    (void)close_range(3, ~0U, 0);
    return true;
}

void build_request_filter(int backend, FilterProgram *program, FilterShape shape)
{
    build_filter(request_table(), backend, shape, program);
}

void build_responder_filter(FilterProgram *program, FilterShape shape)
{
    build_filter(responder_table(), -1, shape, program);
}

void build_supervisor_filter(FilterProgram *program, FilterShape shape)
{
    build_filter(supervisor_table(), -1, shape, program);
}

bool install_filter(const FilterProgram &program)
{
    sock_fprog filter{};
    filter.len = program.length;
    filter.filter = const_cast<sock_filter *>(program.code);
    // no_new_privs lets an unprivileged process install a filter and keeps any later exec
    // from gaining privileges; the gateway never execs, so it costs nothing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

void confine_request(int backend)
{
    // A kernel that refuses the filter (no seccomp, or a stricter one already in place) leaves
    // the process unconfined rather than failing the request: the filter only narrows what a
    // compromised process could do, and the refusal comes from the host, never from the request.
    if (GATEWAY_SANDBOX_ENABLED != 0) {
        FilterProgram program;
        build_request_filter(backend, &program);
        (void)install_filter(program);
    }
}

int landlock_abi()
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_VERSION_FLAG);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

bool install_landlock(int port)
{
    const int abi = landlock_abi();
    if (abi == 0)
        return false;
    // Every right this kernel can refuse is handled; only the rule below grants one back.
    RulesetAttr ruleset{};
    ruleset.handled_access_fs = (abi >= 5   ? FS_RIGHTS_ABI5
                                 : abi >= 3 ? FS_RIGHTS_ABI3
                                 : abi >= 2 ? FS_RIGHTS_ABI2
                                            : FS_RIGHTS_ABI1);
    std::size_t size = offsetof(RulesetAttr, handled_access_net);
    if (abi >= 4) {
        ruleset.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        ruleset.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
        size = sizeof ruleset;
    }
    const auto fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, size, 0));
    if (fd < 0)
        return false;
    bool done = true;
    if (abi >= 4) {
        NetPortAttr backend{NET_CONNECT_TCP, static_cast<std::uint64_t>(port)};
        done = syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_NET_PORT_TYPE, &backend, 0) == 0;
        // Port 0 alone: the backend connection's source address, its port picked by the
        // connect from the ephemeral range. A kernel that refuses the rule leaves every bind
        // refused, and the connector connects without one.
        NetPortAttr source{NET_BIND_TCP, 0};
        (void)syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_NET_PORT_TYPE, &source, 0);
    }
    done = done && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_landlock_restrict_self, fd, 0) == 0;
    close(fd);
    return done;
}

namespace
{

// Landlock, then the filter that build writes; what was installed.
Confinement confine(int port, void (*build)(FilterProgram *, FilterShape))
{
    // As for a request: what the kernel refuses leaves that part out, never the service.
    Confinement done{};
    if (GATEWAY_SANDBOX_ENABLED != 0) {
        done.kernel_landlock_abi = landlock_abi();
        done.landlock_abi = install_landlock(port) ? done.kernel_landlock_abi : 0;
        FilterProgram program;
        build(&program, FilterShape::number_first);
        done.seccomp = install_filter(program);
    }
    return done;
}

} // namespace

Confinement confine_responder(int port)
{
    return confine(port, build_responder_filter);
}

Confinement confine_supervisor(int port)
{
    return confine(port, build_supervisor_filter);
}
