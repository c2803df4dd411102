// The tests' FastCGI client: record encoding and parsing, responder processes, exchanges.
#include "fastcgi_client.h"

#include "io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace gwtest::fcgi
{
namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void put_length(std::string *out, std::size_t length, bool long_form)
{
    if (length < 128 && !long_form) {
        out->push_back(static_cast<char>(length));
        return;
    }
    out->push_back(static_cast<char>(((length >> 24) & 0x7f) | 0x80));
    out->push_back(static_cast<char>((length >> 16) & 0xff));
    out->push_back(static_cast<char>((length >> 8) & 0xff));
    out->push_back(static_cast<char>(length & 0xff));
}

// A length of the pair encoding at bytes[*at]; false when it runs past the end.
bool take_length(std::string_view bytes, std::size_t *at, std::size_t *length)
{
    if (*at >= bytes.size())
        return false;
    const auto first = static_cast<unsigned char>(bytes[*at]);
    if ((first & 0x80) == 0) {
        *length = first;
        *at += 1;
        return true;
    }
    if (bytes.size() - *at < 4)
        return false;
    *length = 0;
    for (std::size_t i = 0; i < 4; ++i)
        *length = (*length << 8) | static_cast<unsigned char>(bytes[*at + i]);
    *length &= 0x7fffffffU;
    *at += 4;
    return true;
}

// Takes the first whole record off the front of `bytes` into *out; false when none is whole.
bool take_record(std::string *bytes, Record *out)
{
    if (bytes->size() < 8)
        return false;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes->data());
    const std::size_t length = (std::size_t{b[4]} << 8) | b[5];
    const std::size_t total = 8 + length + b[6];
    if (bytes->size() < total)
        return false;
    out->version = b[0];
    out->type = b[1];
    out->id = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    out->padding = b[6];
    out->content.assign(*bytes, 8, length);
    bytes->erase(0, total);
    return true;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what is readable on a non-blocking pipe, without waiting.
void drain_pipe(int fd, std::string *into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r > 0)
            into->append(buffer, static_cast<std::size_t>(r));
        else if (!(r < 0 && errno == EINTR))
            return;
    }
}

bool launched()
{
    const char *launcher = std::getenv("GATEWAY_TEST_LAUNCHER");
    return launcher != nullptr && *launcher != '\0';
}

} // namespace

std::string record(std::uint8_t type, std::uint16_t id, std::string_view content,
                   std::uint8_t padding, std::uint8_t version)
{
    if (content.size() > MAX_CONTENT)
        throw std::length_error("record content over 65535 bytes");
    std::string out;
    out.reserve(8 + content.size() + padding);
    out.push_back(static_cast<char>(version));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xff));
    out.push_back(static_cast<char>(content.size() >> 8));
    out.push_back(static_cast<char>(content.size() & 0xff));
    out.push_back(static_cast<char>(padding));
    out.push_back('\0');
    out.append(content);
    out.append(padding, '\0');
    return out;
}

std::string begin_request(std::uint16_t id, std::uint16_t role, std::uint8_t flags)
{
    const char body[8] = {static_cast<char>(role >> 8),
                          static_cast<char>(role & 0xff),
                          static_cast<char>(flags),
                          0,
                          0,
                          0,
                          0,
                          0};
    return record(BEGIN_REQUEST, id, std::string_view(body, sizeof body));
}

std::string abort_request(std::uint16_t id)
{
    return record(ABORT_REQUEST, id, "");
}

std::string pair(std::string_view name, std::string_view value, bool long_lengths)
{
    std::string out;
    put_length(&out, name.size(), long_lengths);
    put_length(&out, value.size(), long_lengths);
    out.append(name);
    out.append(value);
    return out;
}

std::string stream(std::uint8_t type, std::uint16_t id, std::string_view content, std::size_t size,
                   std::uint8_t padding, bool end)
{
    const std::size_t step = size == 0 || size > MAX_CONTENT ? MAX_CONTENT : size;
    std::string out;
    for (std::size_t at = 0; at < content.size(); at += step)
        out += record(type, id, content.substr(at, step), padding);
    if (end)
        out += record(type, id, "", padding);
    return out;
}

Parsed parse_records(std::string_view bytes)
{
    Parsed parsed;
    parsed.rest.assign(bytes);
    Record r;
    while (take_record(&parsed.rest, &r))
        parsed.records.push_back(r);
    return parsed;
}

bool parse_pairs(std::string_view bytes, Pairs *pairs)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t name = 0;
        std::size_t value = 0;
        if (!take_length(bytes, &at, &name) || !take_length(bytes, &at, &value) ||
            bytes.size() - at < name || bytes.size() - at - name < value)
            return false;
        pairs->emplace_back(std::string(bytes.substr(at, name)),
                            std::string(bytes.substr(at + name, value)));
        at += name + value;
    }
    return true;
}

Pairs params_from_environment(const std::vector<std::string> &environment)
{
    Pairs params;
    for (const std::string &entry : environment) {
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos)
            params.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return params;
}

std::string request_head(const Request &request)
{
    std::string pairs;
    for (const auto &[name, value] : request.params)
        pairs += pair(name, value, request.long_lengths);
    return begin_request(request.id, request.role, request.keep_conn ? KEEP_CONN : 0) +
           stream(PARAMS, request.id, pairs, request.params_record, request.padding);
}

std::string request_body(const Request &request, std::string_view body)
{
    return stream(STDIN, request.id, body, request.stdin_record, request.padding);
}

std::chrono::milliseconds default_limit()
{
    return launched() ? milliseconds(120000) : milliseconds(20000);
}

Connection::Connection(int fd) : fd_(fd)
{
    if (fd_ != -1)
        set_nonblocking(fd_);
}

Connection::~Connection()
{
    close();
}

void Connection::close()
{
    if (fd_ != -1)
        ::close(fd_);
    fd_ = -1;
}

void Connection::shut_down_sending()
{
    if (fd_ != -1)
        shutdown(fd_, SHUT_WR);
}

Reply Connection::exchange(std::string bytes, Until until, std::uint16_t id,
                           std::chrono::milliseconds limit)
{
    std::vector<Piece> pieces(1);
    pieces[0].bytes = std::move(bytes);
    return exchange(pieces, until, id, limit);
}

Reply Connection::exchange(const std::vector<Piece> &pieces, Until until, std::uint16_t id,
                           std::chrono::milliseconds limit)
{
    Reply reply;
    const auto start = Clock::now();
    const auto deadline = start + (limit.count() > 0 ? limit : default_limit());
    const auto ready_limit = launched() ? milliseconds(30000) : milliseconds(5000);
    std::string inbound = std::move(carry_);
    carry_.clear();
    std::size_t piece = 0;
    std::size_t offset = 0;
    auto piece_at = start + (pieces.empty() ? milliseconds(0) : pieces[0].pause);
    bool released = false;
    bool sending = fd_ != -1;

    for (;;) {
        // 1. Whole records first; an END_REQUEST ends the parse when that is what was asked.
        Record r;
        bool stop_parsing = false;
        while (!stop_parsing && take_record(&inbound, &r)) {
            if (r.id == id && r.type == STDOUT) {
                reply.out += r.content;
                reply.out_ended = reply.out_ended || r.content.empty();
            } else if (r.id == id && r.type == STDERR) {
                reply.err += r.content;
            } else if (r.id == id && r.type == END_REQUEST && !reply.ended &&
                       r.content.size() >= 5) {
                const auto *c = reinterpret_cast<const unsigned char *>(r.content.data());
                reply.ended = true;
                reply.app_status = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) |
                                   (std::uint32_t{c[2]} << 8) | c[3];
                reply.protocol_status = c[4];
                stop_parsing = until == Until::end_request;
            }
            reply.records.push_back(std::move(r));
        }
        // A piece goes out once its pause is over and it is ready; an empty one is only a wait.
        while (sending && piece < pieces.size()) {
            if (!released) {
                const auto now = Clock::now();
                if (now < piece_at ||
                    (pieces[piece].ready && !pieces[piece].ready() && now < piece_at + ready_limit))
                    break;
                released = true;
            }
            if (offset < pieces[piece].bytes.size())
                break;
            ++piece;
            offset = 0;
            released = false;
            if (piece < pieces.size())
                piece_at = Clock::now() + pieces[piece].pause;
        }
        const bool all_sent = piece == pieces.size() || !sending;
        if ((until == Until::end_request && reply.ended && all_sent) ||
            (until == Until::sent && all_sent) ||
            (until == Until::record && all_sent && !reply.records.empty())) {
            carry_ = std::move(inbound);
            return reply;
        }
        if (reply.closed) {
            reply.rest = std::move(inbound);
            return reply;
        }
        const auto now = Clock::now();
        if (now >= deadline || fd_ == -1) {
            reply.timed_out = fd_ != -1;
            reply.rest = std::move(inbound);
            return reply;
        }

        // 2. Wait for input, and for room to send when a piece is out; a held one is looked at
        // again when its pause ends, or soon when it waits to be ready.
        auto wake = deadline;
        if (!all_sent && !released)
            wake = std::min(wake, now < piece_at ? piece_at : now + milliseconds(2));
        const bool want_write = !all_sent && released;
        pollfd wait{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
        const auto wait_ms = std::chrono::duration_cast<milliseconds>(wake - now).count();
        if (poll(&wait, 1, static_cast<int>(std::max<long long>(wait_ms, 0) + 1)) < 0 &&
            errno != EINTR)
            return reply;

        // 3. Read all that is there; then send what the socket takes.
        if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[65536];
            for (;;) {
                const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    inbound.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0 || (errno != EINTR && errno != EAGAIN))
                    reply.closed = true;
                if (n == 0 || errno != EINTR)
                    break;
            }
        }
        if (want_write && (wait.revents & POLLOUT) != 0) {
            const std::string &bytes = pieces[piece].bytes;
            const ssize_t n = send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                reply.sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                reply.send_failed = true;
                sending = false;
            }
        }
    }
}

Responder::Responder(const std::vector<std::string> &words,
                     const std::vector<std::string> &environment, bool keep_listener)
{
    static std::atomic<unsigned> serial{0};
    address_ = std::string(1, '\0') + "cgi-gateway-test-" + std::to_string(getpid()) + "-" +
               std::to_string(serial++);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address_.data(), address_.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (listener == -1 || bind(listener, reinterpret_cast<const sockaddr *>(&name), length) != 0 ||
        listen(listener, 128) != 0) {
        if (listener != -1)
            ::close(listener);
        throw std::runtime_error(std::string("cannot listen on a Unix socket: ") +
                                 std::strerror(errno));
    }
    ChildDescriptors descriptors;
    descriptors.in = listener;
    const StartedProcess process = start_process(words, environment, descriptors);
    if (keep_listener)
        listener_ = listener;
    else
        ::close(listener);
    pid_ = process.pid;
    out_ = process.out;
    err_ = process.err;
    set_nonblocking(out_);
    set_nonblocking(err_);
}

Responder::~Responder()
{
    if (!reaped_)
        stop();
    ::close(out_);
    ::close(err_);
    if (listener_ != -1)
        ::close(listener_);
}

int Responder::connect_fd() const
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address_.data(), address_.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (connect(fd, reinterpret_cast<const sockaddr *>(&name), length) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool Responder::running()
{
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

Responder::Ended Responder::stop()
{
    Ended ended;
    if (!reaped_) {
        const auto pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        kill(pid_, SIGTERM);
        const int grace = launched() ? 60000 : 10000;
        pollfd gone{pidfd, POLLIN, 0};
        if (pidfd == -1 || poll(&gone, 1, grace) != 1) {
            kill(pid_, SIGKILL);
            ended.killed = true;
        }
        if (pidfd != -1)
            ::close(pidfd);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    if (WIFEXITED(status_)) {
        ended.exited = true;
        ended.exit_status = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        ended.signal = WTERMSIG(status_);
    }
    drain_pipe(out_, &ended.out);
    drain_pipe(err_, &errors_);
    for (std::size_t at = 0; at < errors_.size();) {
        const std::size_t end = errors_.find('\n', at);
        const std::size_t next = end == std::string::npos ? errors_.size() : end + 1;
        std::string &part =
            errors_.compare(at, 13, "cgi-gateway: ") == 0 ? ended.journal : ended.err;
        part.append(errors_, at, next - at);
        at = next;
    }
    return ended;
}

const std::string &Responder::errors()
{
    drain_pipe(err_, &errors_);
    return errors_;
}

namespace
{

long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

} // namespace

long resident_kib(pid_t pid)
{
    return status_kib(pid, "VmRSS:");
}

long peak_resident_kib(pid_t pid)
{
    return status_kib(pid, "VmHWM:");
}

long descriptor_count(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    long count = -1;
    if (DIR *d = opendir(dir.c_str())) {
        count = 0;
        while (const dirent *entry = readdir(d)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(d);
    }
    return count;
}

} // namespace gwtest::fcgi
