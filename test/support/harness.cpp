// The scripted peer, the CGI runner, the expected pages and the byte diff of the tests.
#include "harness.h"

#include "build_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace gwtest
{
namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A linger time of zero makes close() drop unsent data and send a reset instead of the normal end
// of stream, so the other end sees an error rather than an end of input.
void reset_and_close(int fd)
{
    const linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close(fd);
}

// A null text, as getenv gives for an unset variable, counts as empty. Runs of blanks separate
// words and there is no quoting, so a word cannot itself contain a blank.
std::vector<std::string> split_blanks(const char *text)
{
    std::vector<std::string> words;
    std::istringstream stream(text == nullptr ? "" : text);
    std::string word;
    while (stream >> word)
        words.push_back(word);
    return words;
}

// Takes the number from the first launcher word with the prefix: "--error-exitcode=99" gives 99.
// Without such a word the result is -1, which no exit status (0 to 255) can equal, so comparisons
// with it fail as they should.
int launcher_error_code()
{
    for (const std::string &word : launcher()) {
        const std::string key = "--error-exitcode=";
        if (word.compare(0, key.size(), key) == 0)
            return static_cast<int>(std::strtol(word.c_str() + key.size(), nullptr, 10));
    }
    return -1;
}

// Appends what is readable on fd; false once it reached end of input.
bool drain(int fd, std::string *into)
{
    char buffer[65536];
    // Reads until the descriptor runs dry, which needs a non-blocking fd: on a blocking one the
    // read after the last available byte would stall the caller's whole loop.
    for (;;) {
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r > 0) {
            into->append(buffer, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // EAGAIN means that more may come later. End of input and any other read error both give
        // false, so the caller stops polling this descriptor.
        return r < 0 && errno == EAGAIN;
    }
}

// Filled by main once GoogleTest has removed its flags and before the tests run.
std::vector<std::string> g_arguments;

} // namespace

const std::string &backend_address()
{
    static const std::string address = BACKEND_ADDRESS;
    return address;
}

int backend_port()
{
    return BACKEND_PORT;
}

std::size_t body_memory_cap()
{
    return BODY_MEMORY_CAP;
}

bool backend_sources()
{
    return BACKEND_SOURCES;
}

const std::vector<std::string> &arguments()
{
    return g_arguments;
}

// Exits with status 2 rather than failing one test, because a missing executable path is a mistake
// in how the program was started. The message counts from 1, so index 0 is reported as argument 1.
const std::string &argument(std::size_t i, const char *what)
{
    if (i >= g_arguments.size()) {
        std::fprintf(stderr, "usage: test program needs %s as argument %zu\n", what, i + 1);
        std::exit(2);
    }
    return g_arguments[i];
}

// Reads the environment on each call, so the callers below that ask separately whether a launcher
// is set all follow the same variable.
std::vector<std::string> launcher()
{
    return split_blanks(std::getenv("GATEWAY_TEST_LAUNCHER"));
}

PeerScript replying(std::string reply)
{
    PeerScript script;
    script.reply = std::move(reply);
    return script;
}

// There must be at least one piece: serve_connection takes the first without checking.
PeerScript replying_in_pieces(std::vector<std::string> pieces)
{
    PeerScript script;
    script.behaviour = Behaviour::reply_in_pieces;
    script.pieces = std::move(pieces);
    return script;
}

PeerScript acting(Behaviour behaviour)
{
    PeerScript script;
    script.behaviour = behaviour;
    return script;
}

// The thread starts in the body, when the script, the record and the flags it uses have been
// constructed. Starting it any earlier would let serve() touch members that do not exist yet.
ScriptedPeer::ScriptedPeer(PeerScript script) : script_(std::move(script)), frame_(16)
{
    frame_.start([this] { serve(); });
}

// The record has no lock. The serving thread writes it until stop() has joined that thread, so it
// may be copied only afterwards; while the peer runs, a test can look at the two atomic flags
// instead.
PeerRecord ScriptedPeer::finish()
{
    frame_.stop();
    return record_;
}

// Alternates between taking a connection and waiting for either a new one or the stop request. It
// relies on accept4 returning -1 when nothing is pending; otherwise the stop descriptor would not
// be looked at.
void ScriptedPeer::serve()
{
    for (;;) {
        // Pending connections are taken before the stop request, so a connection made by a
        // gateway that has already ended is still counted.
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const int fd = accept4(frame_.listener(), reinterpret_cast<sockaddr *>(&from), &from_length,
                               SOCK_CLOEXEC);
        if (fd != -1) {
            ++record_.connections;
            record_.sources.push_back(
                from.ss_family == AF_INET
                    ? ntohl(reinterpret_cast<const sockaddr_in *>(&from)->sin_addr.s_addr)
                    : 0);
            // Set before the script is played, so a test or a delayed body delivery can go on
            // while this connection is still being served.
            accepted_.store(true);
            if (!serve_connection(fd))
                return;
            continue;
        }
        pollfd waits[2] = {{frame_.listener(), POLLIN, 0}, {frame_.stop_fd(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        // A stop ends the loop only when no connection is waiting. If both are ready, the loop
        // goes round to accept first. After an interrupted poll both revents are still zero, and
        // it simply tries again.
        if ((waits[0].revents & POLLIN) == 0 && (waits[1].revents & POLLIN) != 0)
            return;
    }
}

// Plays the script on one connection; false when a stop request ended it.
bool ScriptedPeer::serve_connection(int fd)
{
    const Behaviour behaviour = script_.behaviour;
    if (behaviour == Behaviour::reset_at_once) {
        reset_and_close(fd);
        return true;
    }
    if (behaviour == Behaviour::close_at_once) {
        close(fd);
        return true;
    }
    // The request stays in the socket buffers, so a large body can fill them and block the sender.
    // The wait watches the stop descriptor alone, hence false: the stop has already arrived and
    // serve() must end too.
    if (behaviour == Behaviour::accept_never_read) {
        pollfd stop{frame_.stop_fd(), POLLIN, 0};
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        close(fd);
        return false;
    }

    // Read to the end of the request; data already queued wins over a stop request.
    char buffer[65536];
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {frame_.stop_fd(), POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Tests for any event, not just POLLIN, so that a hang-up or an error also leads to recv,
        // which then reports it through its return value.
        if (waits[0].revents != 0) {
            const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
            if (r > 0) {
                record_.received.append(buffer, static_cast<std::size_t>(r));
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            // True for an orderly end of sending, false when the read failed, for example on a
            // reset. A later connection that gets this far overwrites the value.
            record_.saw_eof = r == 0;
            if (r == 0) {
                // The kernel's segment count is taken before any reply is written, so
                // acknowledgements of the reply are not in it.
                tcp_info info{};
                socklen_t length = sizeof info;
                getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
                // Added only for a connection whose end of input was read. One that was reset, or
                // not read at all, has an entry in sources but none here, so the two lists need
                // not line up by index.
                record_.segments_in.push_back(info.tcpi_segs_in);
            }
            break;
        }
        // The stop came while the request was still incomplete and nothing was queued: give up
        // without playing the rest of the script.
        if (waits[1].revents != 0) {
            close(fd);
            return false;
        }
    }

    // Also reached when reading failed, so the scripted ending is played then too. The three
    // behaviours that do not read have already returned; close_without_reply takes the default
    // branch.
    switch (behaviour) {
    case Behaviour::reply_once:
        write_all(fd, script_.reply);
        close(fd);
        break;
    case Behaviour::reply_in_pieces: {
        // A gateway that keeps receiving waits here until the run's deadline kills it.
        write_all(fd, script_.pieces.front());
        pollfd stop{frame_.stop_fd(), POLLIN, 0};
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        // Starts at 1 because the first piece went out before the wait.
        for (std::size_t i = 1; i < script_.pieces.size(); ++i)
            write_all(fd, script_.pieces[i]);
        close(fd);
        return false;
    }
    case Behaviour::reset_after_read:
        reset_and_close(fd);
        break;
    case Behaviour::hold_after_read: {
        // Tells the test thread that the request has been consumed and the gateway is now waiting
        // for a reply that will not come.
        holding_.store(true);
        pollfd stop{frame_.stop_fd(), POLLIN, 0};
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        // A socket its owner has closed answers data with a reset; one still open takes it.
        // Only the reset raises an error or a hang-up: the end of input was read already.
        record_.held_closed = send(fd, "?", 1, MSG_NOSIGNAL) != 1;
        // No events are requested because poll reports POLLERR and POLLHUP regardless. Asking for
        // POLLIN would wake it at once, as the end of input stays readable.
        pollfd reset{fd, 0, 0};
        // The reset needs a moment to come back, so wait up to 5 seconds for it. If none arrives,
        // revents stays zero and the socket counts as still open. The wait is skipped when the
        // send itself failed, which already proves the close.
        while (!record_.held_closed && poll(&reset, 1, 5000) < 0 && errno == EINTR) {
        }
        record_.held_closed = record_.held_closed || (reset.revents & (POLLERR | POLLHUP)) != 0;
        close(fd);
        return false;
    }
    default:
        close(fd);
        break;
    }
    return true;
}

CgiResult run_cgi(const std::string &executable, const std::vector<std::string> &environment,
                  const BodyDelivery &delivery, const ChildDescriptors &descriptors)
{
    std::vector<std::string> words = launcher();
    words.push_back(executable);
    return run_command(words, environment, delivery, descriptors);
}

// One poll loop feeds stdin and drains stdout and stderr together. Writing the whole body first
// could deadlock: the gateway would block on a full output pipe while the test blocked on a full
// input pipe. Once the outputs have ended, the process is reaped and its status turned into the
// result.
CgiResult run_command(const std::vector<std::string> &words,
                      const std::vector<std::string> &environment, const BodyDelivery &delivery,
                      const ChildDescriptors &descriptors)
{
    // Asks for the environment's launcher even when the words were given without it; it lengthens
    // the time limits and enables the launcher_error check.
    const bool launched = !launcher().empty();
    const StartedProcess process = start_process(words, environment, descriptors);
    const pid_t pid = process.pid;
    // The drain calls need this to return when a pipe is empty, and a large body write must take
    // what fits instead of blocking. A descriptor of -1 means there is no pipe to the test.
    for (const int fd : {process.in, process.out, process.err}) {
        if (fd != -1)
            set_nonblocking(fd);
    }

    CgiResult result;
    const auto start = Clock::now();
    const auto deadline = start + (launched ? milliseconds(120000) : milliseconds(20000));
    const auto accept_deadline = start + (launched ? milliseconds(30000) : milliseconds(5000));
    const std::string &body = delivery.bytes;
    // The offset up to which the body may be written at the moment. For 10 bytes in pieces of 4 it
    // moves through 0, 4, 8 and 10; with piece 0 it covers the whole body from the start.
    std::size_t piece_end = delivery.piece == 0 ? body.size() : 0;
    auto next_piece_at = start;
    bool first_byte_pending = true;
    int body_fd = process.in;
    bool out_open = process.out != -1;
    bool err_open = true;

    // Runs until both outputs have ended, not until the body is delivered: a gateway that closes
    // them early leaves the rest of the body unwritten.
    while (out_open || err_open) {
        const auto now = Clock::now();
        if (now >= deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // Opens the next piece when the current one is fully in the pipe and the pause is over.
        // The first opens at once, since next_piece_at begins at the start time.
        if (body_fd != -1 && result.body_written == piece_end && piece_end < body.size() &&
            now >= next_piece_at)
            piece_end = std::min(body.size(), piece_end + delivery.piece);
        // Holding ends when the peer has accepted or when accept_deadline passes, whichever comes
        // first. It also delays the end of input of an empty body.
        bool hold = false;
        if (first_byte_pending && delivery.wait_for_accept != nullptr &&
            !delivery.wait_for_accept->accepted() && now < accept_deadline)
            hold = true;
        const bool want_write = body_fd != -1 && !hold && result.body_written < piece_end;
        // An empty body satisfies this on the first round without a hold, so the gateway gets end
        // of input straight away. No first byte is written then, and accepted_before_first_byte
        // stays false.
        if (body_fd != -1 && !hold && result.body_written == body.size()) {
            close(body_fd); // the whole body is out: end of input
            body_fd = -1;
        }

        // poll ignores negative descriptors and leaves their revents at zero, so closed streams
        // can keep their slots and the indexes below stay fixed.
        pollfd waits[3] = {{out_open ? process.out : -1, POLLIN, 0},
                           {err_open ? process.err : -1, POLLIN, 0},
                           {want_write ? body_fd : -1, POLLOUT, 0}};
        // Sleep until the earliest thing that no descriptor will announce: the deadline, a recheck
        // of the peer's accept every 2 ms, or the start of the next piece.
        auto wake = deadline;
        if (hold)
            wake = std::min(wake, now + milliseconds(2));
        if (body_fd != -1 && result.body_written == piece_end && piece_end < body.size())
            wake = std::min(wake, next_piece_at);
        const auto wait_ms = std::chrono::duration_cast<milliseconds>(wake - now).count();
        // The cast to milliseconds rounds down, so 0.4 ms left would become a zero timeout and a
        // busy loop; the added 1 makes poll sleep past the moment instead.
        if (poll(waits, 3, static_cast<int>(std::max<long long>(wait_ms, 0) + 1)) < 0 &&
            errno != EINTR)
            break;

        if (waits[0].revents != 0)
            out_open = drain(process.out, &result.out);
        if (waits[1].revents != 0)
            err_open = drain(process.err, &result.err);
        // A pipe whose reader has gone reports POLLERR, which also leads to the write. That write
        // then fails with EPIPE, which main has kept from being a signal.
        if (want_write && waits[2].revents != 0) {
            // Sampled just before the first write, so a connection accepted in answer to the body
            // cannot be mistaken for one made before it.
            if (first_byte_pending) {
                first_byte_pending = false;
                result.accepted_before_first_byte =
                    delivery.wait_for_accept != nullptr && delivery.wait_for_accept->accepted();
            }
            const ssize_t r =
                write(body_fd, body.data() + result.body_written, piece_end - result.body_written);
            // The pipe may take only part of a piece; the next round continues from body_written.
            // The pause runs from the moment the piece is fully in the pipe, not from when the
            // gateway reads it.
            if (r > 0) {
                result.body_written += static_cast<std::size_t>(r);
                if (result.body_written == piece_end)
                    next_piece_at = Clock::now() + delivery.pause;
            } else if (r < 0 && errno == EPIPE) {
                result.body_pipe_broken = true;
                close(body_fd);
                body_fd = -1;
            }
        }
    }
    // Still open when the loop ended by the deadline or because the gateway closed its outputs
    // before taking the whole body.
    if (body_fd != -1)
        close(body_fd);
    close(process.out);
    close(process.err);

    // The gateway has closed stdout; it may still need a moment to be reaped.
    int status = 0;
    // Checks every 5 ms instead of blocking, so that a process which closed its outputs but keeps
    // running is still killed at the deadline. After a timeout in the loop above the kill has been
    // sent and this just collects the status.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline && !result.timed_out) {
            kill(pid, SIGKILL);
            result.timed_out = true;
        }
        poll(nullptr, 0, 5);
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
        // Lets a test tell a finding of the launcher from an exit status chosen by the gateway.
        result.launcher_error = launched && result.exit_status == launcher_error_code();
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

const char *mode_name(Mode mode)
{
    return mode == Mode::cgi ? "cgi" : "fastcgi";
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the enum value, so it has to stay in Mode's namespace.
void PrintTo(Mode mode, std::ostream *os)
{
    *os << mode_name(mode);
}

fcgi::Responder start_responder(const std::string &executable)
{
    std::vector<std::string> words = launcher();
    words.push_back(executable);
    return fcgi::Responder(words);
}

namespace
{

// The STDIN content inside the first `sent` bytes of a record stream.
std::size_t content_sent(const std::string &stream, std::size_t sent)
{
    std::size_t counted = 0;
    std::size_t at = 0;
    // Each FastCGI record has an 8-byte header with the content length in bytes 4 and 5, high byte
    // first, and the padding length in byte 6. With 10-byte contents, no padding and 30 bytes
    // sent, the first record counts 10 and the second, starting at 18, counts 30 - 18 - 8 = 4: 14
    // in all. The loop condition also keeps that subtraction from going below zero.
    while (at + 8 <= std::min(sent, stream.size())) {
        const auto *h = reinterpret_cast<const unsigned char *>(stream.data() + at);
        const std::size_t length = (std::size_t{h[4]} << 8) | h[5];
        counted += std::min(length, sent - at - 8);
        at += 8 + length + h[6];
    }
    return counted;
}

} // namespace

// Turns the delivery into FastCGI pieces, exchanges them on a fresh connection and maps the reply
// onto the fields run_cgi fills, so tests can compare both modes. Framing errors are collected as
// text instead of failing here. The responder is left running unless it has already ended.
CgiResult run_on_responder(fcgi::Responder &responder, const std::vector<std::string> &environment,
                           const BodyDelivery &delivery)
{
    fcgi::Request request;
    request.params = fcgi::params_from_environment(environment);
    const std::string &body = delivery.bytes;
    // The content size of one record. A delivery piece larger than a record can carry is sent as
    // several records that still leave together.
    const std::size_t step = delivery.piece == 0 || delivery.piece > fcgi::MAX_CONTENT
                                 ? fcgi::MAX_CONTENT
                                 : delivery.piece;

    // The head is a piece of its own, so that its length can be taken off the bytes sent and the
    // wait for the peer's accept holds back the body alone.
    std::vector<fcgi::Piece> pieces(1);
    pieces[0].bytes = fcgi::request_head(request);
    const std::size_t head = pieces[0].bytes.size();
    // Pieces of the delivery's size, each of whole records; the end of the stream rides on the
    // last, as a pipe is closed once the whole body is in it.
    const std::size_t piece =
        delivery.piece == 0 ? std::max<std::size_t>(body.size(), 1) : delivery.piece;
    // The test for zero gives an empty body one pass, so pieces[1] exists for the ready hook
    // below. A 10-byte body in pieces of 4 gives the ranges 0-4, 4-8 and 8-10.
    for (std::size_t at = 0; at < body.size() || at == 0; at += piece) {
        fcgi::Piece next;
        const std::string_view part =
            std::string_view(body).substr(std::min(at, body.size()), piece);
        next.bytes = fcgi::stream(fcgi::STDIN, request.id, part, step, 0, false);
        next.pause = at == 0 ? std::chrono::milliseconds(0) : delivery.pause;
        pieces.push_back(std::move(next));
    }
    // An empty STDIN record is how FastCGI marks the end of the stream; without it the responder
    // would keep waiting for more body.
    pieces.back().bytes += fcgi::record(fcgi::STDIN, request.id, "");
    bool accepted_first = false;
    if (delivery.wait_for_accept != nullptr) {
        const ScriptedPeer *peer = delivery.wait_for_accept;
        // Stores the answer as well as returning it, so after the exchange accepted_first holds
        // the last one given. It is captured by reference and must outlive the exchange.
        pieces[1].ready = [peer, &accepted_first] { return accepted_first = peer->accepted(); };
    }

    CgiResult result;
    fcgi::Connection connection(responder.connect_fd());
    if (!connection.ok()) {
        result.protocol_problems = std::string("cannot connect: ") + std::strerror(errno) + "\n";
        return result;
    }
    const fcgi::Reply reply = connection.exchange(pieces, fcgi::Until::close, request.id);
    result.out = reply.out;
    result.err = reply.err;
    // Here exited means that END_REQUEST arrived, not that a process ended: the responder goes on
    // to serve other requests.
    result.exited = reply.ended;
    result.exit_status = static_cast<int>(reply.app_status);
    result.timed_out = reply.timed_out;
    result.body_pipe_broken = reply.send_failed;
    std::string stream;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        stream += pieces[i].bytes;
    // The count of bytes sent includes the head and the record headers. Rebuilding the stream
    // without the head lets content_sent reduce it to body bytes, the same measure as in CGI mode;
    // the comparison guards against underflow when not even the head went out.
    result.body_written = content_sent(stream, reply.sent > head ? reply.sent - head : 0);
    result.accepted_before_first_byte = accepted_first;

    std::string &problems = result.protocol_problems;
    // This check and the next apply only once END_REQUEST has been seen; a reply without one
    // already shows in exited and timed_out.
    if (reply.ended && reply.protocol_status != fcgi::REQUEST_COMPLETE)
        problems += "protocol status " + std::to_string(reply.protocol_status) + "\n";
    if (reply.ended && !reply.out_ended)
        problems += "no empty STDOUT record before END_REQUEST\n";
    bool after_end = false;
    for (const fcgi::Record &r : reply.records) {
        if (r.version != 1 || r.id != request.id ||
            (r.type != fcgi::STDOUT && r.type != fcgi::STDERR && r.type != fcgi::END_REQUEST))
            problems += "unexpected record: version " + std::to_string(r.version) + " type " +
                        std::to_string(r.type) + " id " + std::to_string(r.id) + "\n";
        // Tested before after_end is updated, so END_REQUEST itself is not reported, but whatever
        // follows it is, a second END_REQUEST included.
        if (after_end)
            problems += "a record after END_REQUEST\n";
        after_end = after_end || r.type == fcgi::END_REQUEST;
    }
    if (!reply.rest.empty())
        problems += "a record cut short: " + escaped(reply.rest, 40) + "\n";
    if (reply.ended && !reply.closed)
        problems += "the connection stayed open after END_REQUEST without KEEP_CONN\n";
    // A responder should outlive its request. If it has ended, stop() collects its status and
    // output here, so that the failure message says why.
    if (!responder.running()) {
        const fcgi::Responder::Ended ended = responder.stop();
        result.signal = ended.signal;
        problems += "the responder ended (status " + std::to_string(ended.exit_status) +
                    ", signal " + std::to_string(ended.signal) + "); its output " +
                    escaped(ended.out, 80) + ", its errors " + escaped(ended.err, 400) + "\n";
    }
    return result;
}

CgiResult run_gateway(Mode mode, const std::string &executable,
                      const std::vector<std::string> &environment, const BodyDelivery &delivery)
{
    if (mode == Mode::cgi)
        return run_cgi(executable, environment, delivery);
    fcgi::Responder responder = start_responder(executable);
    CgiResult result = run_on_responder(responder, environment, delivery);
    const fcgi::Responder::Ended ended = responder.stop();
    // A launcher reports its findings through the exit status, which for a responder is known only
    // after the stop, not after the request.
    result.launcher_error = !launcher().empty() && ended.exit_status == launcher_error_code();
    if (ended.killed || !ended.exited || ended.exit_status != 0)
        result.protocol_problems +=
            "after SIGTERM the responder " +
            (ended.killed ? std::string("did not end in time")
                          : "ended with status " + std::to_string(ended.exit_status) + ", signal " +
                                std::to_string(ended.signal)) +
            "\n";
    if (!ended.out.empty())
        result.protocol_problems +=
            "the responder wrote on its standard output: " + escaped(ended.out, 80) + "\n";
    // What the process wrote on its own standard error follows the request's STDERR stream, so
    // tests see both in one string as in CGI mode.
    result.err += ended.err;
    return result;
}

fcgi::Request post_request(std::size_t length, std::uint16_t id, bool keep_conn)
{
    fcgi::Request request;
    request.id = id;
    request.keep_conn = keep_conn;
    request.params = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(length)}};
    return request;
}

std::string whole(const fcgi::Request &request, const std::string &body)
{
    return fcgi::request_head(request) + fcgi::request_body(request, body);
}

// Uses EXPECT throughout so that one run reports every mismatch. Output and error text are
// compared exactly, and any byte on STDERR is a failure.
void expect_answer(const fcgi::Reply &reply, const std::string &out, std::uint32_t app)
{
    EXPECT_FALSE(reply.timed_out) << "no END_REQUEST in time";
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.protocol_status, fcgi::REQUEST_COMPLETE);
    EXPECT_EQ(reply.app_status, app);
    EXPECT_TRUE(reply.out_ended) << "no empty STDOUT record";
    EXPECT_TRUE(same_bytes(reply.out, out));
    EXPECT_EQ(reply.err, "");
}

void expect_clean_stop(fcgi::Responder &responder)
{
    const fcgi::Responder::Ended ended = responder.stop();
    EXPECT_FALSE(ended.killed) << "SIGTERM did not end the responder in time";
    EXPECT_TRUE(ended.exited) << "ended by signal " << ended.signal;
    EXPECT_EQ(ended.exit_status, 0);
    EXPECT_EQ(ended.out, "");
    // A launcher may write its own report to the same standard error, so the journal check applies
    // only without one.
    if (launcher().empty()) {
        EXPECT_TRUE(journal_only(ended.err));
    }
}

// One line of the journal: a failure's count with its span, after the backend's address
// unless it is the memory's, or the totals at the stop.
static bool is_journal_line(const std::string &text)
{
    // A colon marks an IPv6 address, which the journal puts in brackets to keep it apart from the
    // port: an address ::1 gives "backend [::1]:" and then the port.
    const bool v6 = backend_address().find(':') != std::string::npos;
    const std::string backend = "backend " +
                                (v6 ? "[" + backend_address() + "]" : backend_address()) + ":" +
                                std::to_string(backend_port()) + ": ";
    // rfind from position 0 is a prefix test. The totals after the prefix are not examined.
    if (text.rfind("stopping; since the start: " + backend, 0) == 0)
        return true;
    // Lines about memory have no backend prefix, so the text is then examined from its first
    // character.
    const std::string rest = text.rfind(backend, 0) == 0 ? text.substr(backend.size()) : text;
    // The length of the leading number. The line is rejected when there is no digit or nothing
    // after the digits.
    const std::size_t count = rest.find_first_not_of("0123456789");
    if (count == 0 || count == std::string::npos)
        return false;
    static const char *const causes[] = {" connection refused",
                                         " connections refused",
                                         " connection reset",
                                         " connections reset",
                                         " connection closed without a reply",
                                         " connections closed without a reply",
                                         " request body refused memory",
                                         " request bodies refused memory"};
    for (const char *cause : causes) {
        // For "3 connections refused in the last 10 s" count is 1, the cause matches from there,
        // span is "10 s" and seconds is 2, leaving exactly " s". At most one cause can match at
        // that position, so the first match decides.
        const std::string head = cause + std::string(" in the last ");
        if (rest.compare(count, head.size(), head) != 0)
            continue;
        const std::string span = rest.substr(count + head.size());
        const std::size_t seconds = span.find_first_not_of("0123456789");
        return seconds > 0 && seconds != std::string::npos && span.substr(seconds) == " s";
    }
    return false;
}

testing::AssertionResult journal_only(const std::string &err)
{
    std::istringstream lines(err);
    for (std::string text; std::getline(lines, text);) {
        if (!is_journal_line(text))
            return testing::AssertionFailure() << "not a journal line: " << escaped(text);
    }
    // getline returns a last line without its newline like any other, so a cut after a
    // complete-looking line has to be found separately. Empty input passes.
    if (!err.empty() && err.back() != '\n')
        return testing::AssertionFailure() << "a journal line cut short: " << escaped(err);
    return testing::AssertionSuccess();
}

namespace
{

// CPU time (user and system) a process has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long ticks = 0;
    // Fields 14 and 15 of the stat line are the user and system time in clock ticks; reading stops
    // there.
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::atol(field.c_str());
    }
    return ticks;
}

} // namespace

// Compares two readings, so CPU time spent before the call, such as on start-up, does not count.
void expect_no_spin(pid_t pid, const char *while_what)
{
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LE(cpu_ticks(pid) - before, 5) << "the responder spins " << while_what;
}

// The peer listens before the gateway starts, so the first connect finds it. It is stopped only
// after the run has ended, which also releases the later pieces of a reply_in_pieces script.
Exchange run_against(const std::string &executable, const std::vector<std::string> &environment,
                     const std::string &body, const PeerScript &script)
{
    ScriptedPeer peer(script);
    BodyDelivery delivery;
    delivery.bytes = body;
    Exchange exchange;
    exchange.result = run_cgi(executable, environment, delivery);
    exchange.peer = peer.finish();
    return exchange;
}

// The length is text rather than a number so that a test can also pass values that are not valid
// numbers.
std::vector<std::string> post(const std::string &length)
{
    return {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + length};
}

std::string page(const std::string &body)
{
    return "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n" + body;
}

std::string redirect(const std::string &url)
{
    return "Content-Type: text/plain\r\nStatus: 301 Moved Permanently\r\nLocation: " + url +
           "\r\n\r\n";
}

// The status appears twice, in the header and as the body with a newline, so "400 Bad Request"
// gives a body of 16 bytes.
std::string error_page(const std::string &status)
{
    return "Content-Type: text/plain\r\nStatus: " + status + "\r\n\r\n" + status + "\n";
}

std::string e405()
{
    return error_page("405 Method Not Allowed");
}

std::string e400()
{
    return error_page("400 Bad Request");
}

std::string e500()
{
    return error_page("500 Internal Server Error");
}

// The limit counts input bytes, not characters of the result, which can be longer because of the
// escapes. The count of bytes left out follows the closing quote.
std::string escaped(const std::string &bytes, std::size_t limit)
{
    const std::size_t shown = limit == 0 ? bytes.size() : std::min(limit, bytes.size());
    std::string text = "\"";
    for (std::size_t i = 0; i < shown; ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative and would print as more
        // than two hex digits.
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\\' || b == '"') {
            text += '\\';
            text += static_cast<char>(b);
        } else if (b == '\r') {
            text += "\\r";
        } else if (b == '\n') {
            text += "\\n";
        } else if (b == '\t') {
            text += "\\t";
        } else if (b >= 0x20 && b < 0x7f) {
            text += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            text += hex;
        }
    }
    text += '"';
    if (shown < bytes.size())
        text += " + " + std::to_string(bytes.size() - shown) + " more bytes";
    return text;
}

std::string byte_difference(const std::string &actual, const std::string &expected, bool whole)
{
    if (actual == expected)
        return "";
    std::size_t at = 0;
    // Ends at the first differing byte, or at the length of the shorter string when that one is a
    // prefix of the other.
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // Starts up to 40 bytes before the difference for context: one at byte 100 shows up to 160
    // bytes from byte 60 of each string. With whole set both start at 0, and the limit of 0 tells
    // escaped to show everything.
    const std::size_t from = whole || at < 40 ? 0 : at - 40;
    const std::size_t limit = whole ? 0 : 160;
    return "sizes " + std::to_string(actual.size()) + " (actual) and " +
           std::to_string(expected.size()) + " (expected), first difference at byte " +
           std::to_string(at) + "; from byte " + std::to_string(from) + ":\n  actual   " +
           escaped(actual.substr(std::min(from, actual.size())), limit) + "\n  expected " +
           escaped(expected.substr(std::min(from, expected.size())), limit) + "\n";
}

testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    const std::string difference = byte_difference(actual, expected);
    if (difference.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << difference;
}

bool launched()
{
    return !launcher().empty();
}

std::chrono::milliseconds at_once()
{
    return launched() ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(10000);
}

std::string echoed(const std::string &value)
{
    return page(ParallelPeer::answer_to(value));
}

// The declared length covers the "v=" too: the value "abc" is sent with a CONTENT_LENGTH of 5. The
// exchange ends once the request is out, so several of these can be in progress at the same time.
std::unique_ptr<fcgi::Connection> send_value(fcgi::Responder &responder, const std::string &value,
                                             bool keep_conn)
{
    auto c = std::make_unique<fcgi::Connection>(responder.connect_fd());
    const std::string body = "v=" + value;
    c->exchange(whole(post_request(body.size(), 1, keep_conn), body), fcgi::Until::sent);
    return c;
}

// Asks once more after the loop, so a condition that came true during the last sleep still counts.
// done is therefore called again after it has held, and must be repeatable.
bool within(std::chrono::milliseconds limit, const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace gwtest

// Every test program's entry: GoogleTest takes its flags, the rest are the program's arguments
// (the executables under test first). Listing the tests, as CTest does to register them, needs
// none of them. The program runs in a network namespace of its own (scripts/in-netns), so the
// backend's port is free; EPIPE on a pipe to a process that ended is a result, not a signal.
int main(int argc, char **argv)
{
    // Removes the GoogleTest flags from argv and lowers argc, so this has to come before the loop
    // that collects the remaining arguments.
    testing::InitGoogleTest(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i)
        gwtest::g_arguments.emplace_back(argv[i]);
    return RUN_ALL_TESTS();
}
