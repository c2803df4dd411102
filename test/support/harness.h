// Test harness: the gateway run as a web server runs it, against a scripted peer where this build
// looks for its backend. Owns the gateway's start (bounded in time, output captured), what the
// peer saw, the pages a correct gateway writes and how two byte strings differ, not what to expect.
#pragma once

#include "fastcgi_client.h"
#include "io.h"
#include "parallel_peer.h"
#include "peer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gwtest
{

// The endpoint this build's gateway connects to, what a responder's body buffers may hold at
// once, and whether a responder takes turns over loopback sources (from the build
// configuration).
const std::string &backend_address();
int backend_port();
std::size_t body_memory_cap();
bool backend_sources();

// The test program's positional arguments after GoogleTest took its flags: the executables
// under test, given by CTest, and any flags of the program's own.
const std::vector<std::string> &arguments();
// arguments()[i], or the end of the program with a usage message when it is missing.
const std::string &argument(std::size_t i, const char *what);

enum class Behaviour {
    reply_once,          // read the request to its end, write the reply in one write, close
    reply_in_pieces,     // read to the end, write each piece, pausing between pieces
    close_without_reply, // read to the end, close
    reset_after_read,    // read to the end, reset (SO_LINGER 0)
    reset_at_once,       // accept and reset without reading
    close_at_once,       // accept and close without reading
    accept_never_read,   // accept and hold the connection unread until the peer is stopped
    hold_after_read,     // read to the end, never reply; when stopped, probe whether the
                         // gateway has closed its end (held_closed)
};

struct PeerScript {
    Behaviour behaviour = Behaviour::reply_once;
    std::string reply; // reply_once
    // reply_in_pieces: the first piece at once, the rest only when the test stops the peer,
    // i.e. after the gateway has ended, so its one receive can only ever see the first piece.
    std::vector<std::string> pieces;
};

PeerScript replying(std::string reply);
PeerScript replying_in_pieces(std::vector<std::string> pieces);
PeerScript acting(Behaviour behaviour);

struct PeerRecord {
    std::string received; // every byte read from all connections, in order
    bool saw_eof = false; // a read returned 0 (the gateway ended its sending direction)
    int connections = 0;
    // Per connection: the gateway's IPv4 source address (host order; 0 for another family)
    // and the segments the peer's socket had received once the request's end was read.
    std::vector<std::uint32_t> sources;
    std::vector<std::uint32_t> segments_in;
    bool held_closed = false; // hold_after_read: a byte sent at the stop met a closed socket
};

// A stand-in for the backend: listens on the build's backend address and port from
// construction (so no readiness wait is ever needed) and plays its script on each connection,
// one at a time, on its own thread; throws when the port cannot be bound.
class ScriptedPeer
{
  public:
    explicit ScriptedPeer(PeerScript script);
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    bool accepted() const
    {
        return accepted_.load();
    }
    // hold_after_read: the request was read to its end and the peer now holds the connection.
    bool holding() const
    {
        return holding_.load();
    }
    // Stops serving (also an unread held connection), joins the thread and returns the record.
    PeerRecord finish();

  private:
    void serve();
    bool serve_connection(int fd);

    PeerScript script_;
    PeerRecord record_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> holding_{false};
    PeerThread frame_; // last: its thread stops before the members it uses go
};

struct BodyDelivery {
    std::string bytes;
    std::size_t piece = 0; // 0: all at once; else pieces of this size with pause between them
    std::chrono::milliseconds pause{0};
    // When set, the first byte is held back until this peer has accepted a connection,
    // waiting a few seconds at most so that a gateway which reads first cannot hang the test.
    const ScriptedPeer *wait_for_accept = nullptr;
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
    // FastCGI mode: what was wrong with the framing or the responder process (empty when
    // nothing was): a protocol status other than complete, a connection left open, a responder
    // that ended, its own output.
    std::string protocol_problems;
};

// The prefix from $GATEWAY_TEST_LAUNCHER split on blanks (empty when unset).
std::vector<std::string> launcher();
// The tests run under a launcher (sanitizers, valgrind), where everything takes longer.
bool launched();
// How long something that should happen at once may take: a bound, not a measure.
std::chrono::milliseconds at_once();

// Runs the executable as a web server does: environment exactly `environment` ("NAME=value"),
// the body on a pipe, stdout and stderr captured; killed by PID after the deadline. A test of
// what the gateway makes of odd descriptors gives them in `descriptors`: the body then goes
// nowhere when stdin is not a pipe, and nothing is captured when stdout is not.
CgiResult run_cgi(const std::string &executable, const std::vector<std::string> &environment,
                  const BodyDelivery &delivery, const ChildDescriptors &descriptors = {});
// The same for a command line that starts the gateway through a wrapper of the test's (a web
// server passes no arguments); $GATEWAY_TEST_LAUNCHER is not added.
CgiResult run_command(const std::vector<std::string> &words,
                      const std::vector<std::string> &environment, const BodyDelivery &delivery,
                      const ChildDescriptors &descriptors = {});

// The two ways a web server runs the gateway: a CGI process per request, or a FastCGI responder
// on a listening socket that serves request after request.
enum class Mode { cgi, fastcgi };
const char *mode_name(Mode mode);
void PrintTo(Mode mode, std::ostream *os);

// The gateway started as a FastCGI responder, through $GATEWAY_TEST_LAUNCHER when it is set.
fcgi::Responder start_responder(const std::string &executable);
// One request on a new connection to `responder`, with the CGI environment as its parameters
// and the body as its STDIN stream (pieces of the delivery become records of that size): the
// STDOUT bytes as `out`, STDERR as `err`, the application status as the exit status.
CgiResult run_on_responder(fcgi::Responder &responder, const std::vector<std::string> &environment,
                           const BodyDelivery &delivery);
// One request in `mode`: run_cgi, or a responder of its own that is stopped afterwards (it
// must then end with status 0 and have written nothing itself).
CgiResult run_gateway(Mode mode, const std::string &executable,
                      const std::vector<std::string> &environment, const BodyDelivery &delivery);

// A POST of this length as a web server begins it on a FastCGI connection, and the whole
// request with its body.
fcgi::Request post_request(std::size_t length, std::uint16_t id = 1, bool keep_conn = false);
std::string whole(const fcgi::Request &request, const std::string &body);
// The reply is CGI's page `out` with exit status `app`, framed as a complete request.
void expect_answer(const fcgi::Reply &reply, const std::string &out, std::uint32_t app = 0);
// The end of a test: SIGTERM ends the responder with status 0 and nothing of its own written
// but the journal's lines.
void expect_clean_stop(fcgi::Responder &responder);
// Every line of a responder's standard error is one of the journal's: a rate-limited line of
// a backend failure or of the bodies' memory, or the totals at the stop. Nothing, too.
testing::AssertionResult journal_only(const std::string &err);
// A process that waits uses no CPU: at most 5 clock ticks (50 ms) over half a second.
void expect_no_spin(pid_t pid, const char *while_what);

// One run of the executable with the body at once, against a peer that plays `script`.
struct Exchange {
    CgiResult result;
    PeerRecord peer;
};
Exchange run_against(const std::string &executable, const std::vector<std::string> &environment,
                     const std::string &body, const PeerScript &script);

// The environment of a POST with this CONTENT_LENGTH text.
std::vector<std::string> post(const std::string &length);

// The responses of a correct gateway, byte for byte.
std::string page(const std::string &body);
// The page of the parallel peer's answer to `value`.
std::string echoed(const std::string &value);
// A request for `value` (the body "v=" and it) sent whole on a new connection, without waiting
// for its answer.
std::unique_ptr<fcgi::Connection> send_value(fcgi::Responder &responder, const std::string &value,
                                             bool keep_conn = false);
// Polls `done` every 10 ms until it holds or `limit` passes; whether it holds.
bool within(std::chrono::milliseconds limit, const std::function<bool()> &done);
std::string redirect(const std::string &url);
std::string error_page(const std::string &status);
std::string e405();
std::string e400();
std::string e500();

// Empty when the two are equal, else their sizes, the first differing byte and the bytes
// around it with every unprintable byte escaped (all of both when `whole`).
std::string byte_difference(const std::string &actual, const std::string &expected,
                            bool whole = false);
// The same as a GoogleTest assertion result.
testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);
// The bytes quoted, with C-style escapes for every byte that is not printable ASCII; a limit
// greater than 0 shows at most that many bytes and says how many more there are.
std::string escaped(const std::string &bytes, std::size_t limit = 0);

} // namespace gwtest
