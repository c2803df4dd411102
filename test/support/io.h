// Test I/O: the byte-level helpers that every test program and test tool shares.
// Owns writing whole buffers, listening sockets on a numeric address, and starting a process
// with an exact environment; nothing here knows what a test expects.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace gwtest
{

// Writes all of data to fd (a socket or a pipe), retrying partial writes and EINTR; false on
// any other error. Sockets are written with MSG_NOSIGNAL, so a closed peer is an error here
// and never a SIGPIPE.
bool write_all(int fd, std::string_view data);

// Makes fd non-blocking.
void set_nonblocking(int fd);

// A listening TCP socket on a numeric IPv4 or IPv6 address and port (0: any free port), or -1
// with errno set. SO_REUSEADDR only lets it past connections of an earlier test in TIME_WAIT;
// another listener still makes the bind fail.
int listen_tcp(const std::string &address, int port, int backlog = 64);

// The port a listening socket is bound to.
int bound_port(int fd);

// A connected TCP socket to a numeric address and port, or -1 with errno set. Unless `wait`,
// the socket is non-blocking and its connect may still be under way.
int connect_tcp(const std::string &address, int port, bool wait = true);

// What a started process gets besides pipes: `in` and `out`, when not PIPE, take the place of
// its standard input and output (CLOSED: it starts with that descriptor closed), and `extra`
// become its descriptors 3, 4, ... in order.
inline constexpr int PIPE = -1;
inline constexpr int CLOSED = -2;
struct ChildDescriptors {
    int in = PIPE;
    int out = PIPE;
    std::vector<int> extra;
};

// A process started from words (argv[0] looked up in PATH) with exactly `environment`, its
// standard input, output and error on pipes whose other ends are these (-1 where the child got
// something else); nothing waits for it.
struct StartedProcess {
    pid_t pid = -1;
    int in = -1;  // write end of its stdin
    int out = -1; // read end of its stdout
    int err = -1; // read end of its stderr
};
StartedProcess start_process(const std::vector<std::string> &words,
                             const std::vector<std::string> &environment,
                             const ChildDescriptors &descriptors = {});

} // namespace gwtest
