// Sandbox: what the gateway may touch once it runs: its descriptors and its system calls.
// Owns the descriptor clean-up at start, the seccomp program that confines a CGI request once
// its backend connection is open, and the responder's confinement; the flows only say when.
#pragma once

#include <linux/filter.h>

#include <cstddef>

// Makes descriptors 0-2 valid (a closed one becomes /dev/null) and closes every inherited
// descriptor above 2, so that no socket of the gateway's can stand in for a standard stream and
// no descriptor of the web server's stays reachable. False when /dev/null cannot be opened.
bool claim_descriptors();

// A seccomp program as the builders below write it: the allowed call numbers as a balanced
// comparison tree or as a list, by its shape (below), each call's checks of its arguments after
// them.
inline constexpr std::size_t FILTER_CAPACITY = 128;
struct FilterProgram {
    sock_filter code[FILTER_CAPACITY];
    unsigned short length;
};

// How a program opens. At install the kernel runs the program on every call number of both
// architectures, up to its first load of an argument, to learn which calls it allows whatever
// their arguments: those never run the program again.
//   number_first    loads the architecture and the number first: the install pays for that
//                   run, and each call allowed outright is free from then on. For a process
//                   that makes many calls.
//   argument_first  loads the first argument first (and keeps it for the descriptor checks):
//                   the kernel's run stops at once, so the install is cheaper, and every later
//                   call runs the program (tens of nanoseconds). For a process that makes few.
enum class FilterShape : unsigned char { number_first, argument_first };

// What the rest of a request may do: read standard input, write standard output, send, receive,
// shut down and close `backend` only, release memory (munmap, brk) but map none, and exit.
// Any other call, or a call through another architecture's entry, kills the process. A CGI
// request makes a handful of calls once confined, so its shape is the cheap install.
void build_request_filter(int backend, FilterProgram *program,
                          FilterShape shape = FilterShape::argument_first);

// What the FastCGI responder's loop may do: wait on descriptors, accept on descriptor 0, read,
// write to standard error (the journal's lines), send and receive, open IPv4 or IPv6 TCP stream
// sockets, set IP_BIND_ADDRESS_NO_PORT on them and bind them to an IPv4 address, connect them, shut
// down and close, read SO_ERROR, grow and shrink its memory (never executable), return from its
// signal handler and exit. Which port a connect reaches is Landlock's to check. The responder
// installs it once and then makes every call of every request under it.
void build_responder_filter(FilterProgram *program, FilterShape shape = FilterShape::number_first);

// Landlock's ABI version on this kernel, 0 without Landlock.
int landlock_abi();

// Denies the calling process every filesystem access, every TCP bind but to port 0 (a source
// address whose port the connect picks) and every TCP connect but to `port`, as far as this
// kernel's ABI knows those rights; false when nothing was installed.
bool install_landlock(int port);

// Installs the program on the calling process (no_new_privs first); false when the kernel
// refused it.
bool install_filter(const FilterProgram &program);

// The request flow's hook once the backend connection is open: installs the request filter
// when the build enables the sandbox (GATEWAY_SANDBOX), else does nothing.
void confine_request(int backend);

// What the supervisor's filter allows: its own fork, wait, signals and lines on standard error,
// and everything a worker forked from it does, since the worker inherits it (its start-up and
// the responder's loop). No file is opened, nothing executed, nothing listened on.
void build_supervisor_filter(FilterProgram *program, FilterShape shape = FilterShape::number_first);

// What a confinement installed: the seccomp filter, and Landlock's ABI (0 when it was not;
// the kernel's own is kept, to tell a refused ruleset from a kernel without Landlock).
struct Confinement {
    bool seccomp;
    int landlock_abi;
    int kernel_landlock_abi;
};

// The responder's confinement, installed once after start-up when the build enables the
// sandbox: no files, no listening sockets, TCP binds to port 0 only and TCP connections to
// `port` only (where the kernel has Landlock's network rules), and the system calls of the
// request loop alone.
Confinement confine_responder(int port);

// The supervisor's: the same Landlock ruleset (its workers inherit it) and its own filter.
Confinement confine_supervisor(int port);
