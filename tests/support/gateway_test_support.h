// Test support: a private network, a scripted backend on 127.0.0.1:8888, and run_cgi.
// Owns how a test starts the gateway as a web server would (bounded in time, output captured)
// and what the backend saw of the request; the test decides what to expect.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace gwtest
{

inline constexpr int BACKEND_TEST_PORT = 8888;

// Call at the start of main while the process is single-threaded: moves the process into a
// network namespace of its own with lo up, or says on stdout that it stays on the host loopback.
// Either way it ends the process with a message when 127.0.0.1:8888 cannot be bound.
void enter_private_network();

// Path of the executable under test: argv[1] (after InitGoogleTest), else $GATEWAY_UNDER_TEST.
std::string executable_under_test(int argc, char **argv);

// A test program's main: parses the test flags, enters a private network and runs every test.
// Listing the tests (as CTest does to register them) needs neither a network nor a path. When
// `executable` is given it receives executable_under_test().
int run_tests_in_private_network(int argc, char **argv, std::string *executable = nullptr);

enum class Behaviour {
    reply_once,          // read the request to its end, write the reply in one write, close
    reply_in_pieces,     // read to the end, write each piece, pausing between pieces
    close_without_reply, // read to the end, close
    reset_after_read,    // read to the end, reset (SO_LINGER 0)
    reset_at_once,       // accept and reset without reading
    close_at_once,       // accept and close without reading
    accept_never_read,   // accept and hold the connection unread until the backend is stopped
};

struct BackendScript {
    Behaviour behaviour = Behaviour::reply_once;
    std::string reply; // reply_once
    // reply_in_pieces: the first piece at once, the rest only when the test stops the backend,
    // i.e. after the gateway has ended, so its one receive can only ever see the first piece.
    std::vector<std::string> pieces;
};

BackendScript replying(std::string reply);
BackendScript replying_in_pieces(std::vector<std::string> pieces);
BackendScript acting(Behaviour behaviour);

struct BackendRecord {
    std::string received; // every byte read from all connections, in order
    bool saw_eof = false; // a read returned 0 (the gateway ended its sending direction)
    int connections = 0;
};

// Listens on 127.0.0.1:8888 from construction (so no readiness wait is ever needed) and
// serves connections one at a time on its own thread; throws when the port cannot be bound.
class ScriptedBackend
{
  public:
    explicit ScriptedBackend(BackendScript script);
    ~ScriptedBackend();
    ScriptedBackend(const ScriptedBackend &) = delete;
    ScriptedBackend &operator=(const ScriptedBackend &) = delete;

    bool accepted() const
    {
        return accepted_.load();
    }
    // Stops serving (also an unread held connection), joins the thread and returns the record.
    BackendRecord finish();

  private:
    void serve();
    bool serve_connection(int fd);

    BackendScript script_;
    BackendRecord record_;
    std::atomic<bool> accepted_{false};
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

struct BodyDelivery {
    std::string bytes;
    std::size_t piece = 0; // 0: all at once; else pieces of this size with pause between them
    std::chrono::milliseconds pause{0};
    // When set, the first byte is held back until this backend has accepted a connection,
    // waiting a few seconds at most so that a gateway which reads first cannot hang the test.
    const ScriptedBackend *wait_for_accept = nullptr;
};

struct CgiResult {
    std::string out;
    std::string err;
    bool exited = false; // ended by exit; exit_status is valid
    int exit_status = -1;
    int signal = 0;                          // terminating signal, when not exited
    bool timed_out = false;                  // killed by the test after the deadline
    bool launcher_error = false;             // exit status equals the launcher's --error-exitcode
    std::size_t body_written = 0;            // body bytes the pipe accepted
    bool body_pipe_broken = false;           // EPIPE: the gateway ended without reading the rest
    bool accepted_before_first_byte = false; // wait_for_accept was satisfied in time
};

// A process started from words (argv[0] looked up in PATH) with exactly `environment`, its
// standard input, output and error on pipes whose other ends are these; nothing waits for it.
struct StartedProcess {
    pid_t pid = -1;
    int in = -1;  // write end of its stdin
    int out = -1; // read end of its stdout
    int err = -1; // read end of its stderr
};
StartedProcess start_process(const std::vector<std::string> &words,
                             const std::vector<std::string> &environment);

// The prefix from $GATEWAY_TEST_LAUNCHER split on blanks (empty when unset).
std::vector<std::string> launcher();

// Runs the executable as a web server does: environment exactly `environment` ("NAME=value"),
// the body on a pipe, stdout and stderr captured; killed by PID after the deadline.
CgiResult run_cgi(const std::string &executable, const std::vector<std::string> &environment,
                  const BodyDelivery &delivery);

} // namespace gwtest
