// Load driver: concurrent HTTP/1.1 clients that POST unique names and check every answer.
//
// Each client is a thread with its own connection (kept alive, or one per request). Client c
// sends "name=load-c-s" for s = 0, 1, ... and expects status 200 with exactly the backend's
// echo of that name. Nothing is retried: a request that fails or times out counts as lost.
#include "io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Options {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string path = "/cgi-bin/cgi-gateway";
    long requests = 20000;
    long clients = 64;
    long time_limit_s = 300;
    long request_timeout_s = 30;
    bool keep_alive = true;
    std::string expect_prefix = "no link named '";
    std::string expect_suffix = "'\n";
};

struct ClientResult {
    long sent = 0;
    long answered = 0; // a complete response was read, whatever it said
    long correct = 0;  // status 200 and exactly the expected body
    long wrong = 0;    // a complete response, but not the expected one
    long lost = 0;     // sent, but no complete response
    long unsent = 0;   // never sent: the time limit came first or no connection could be made
    long connections = 0;
    std::vector<double> latencies_ms;
};

std::mutex report_mutex;
long reported = 0;
constexpr long MAX_REPORTED = 20;

[[noreturn]] void usage()
{
    std::fputs("usage: load-driver --port PORT [--address ADDR] [--path PATH] [--requests N]\n"
               "         [--clients N] [--time-limit SECONDS] [--request-timeout SECONDS]\n"
               "         [--close] [--expect-prefix TEXT] [--expect-suffix TEXT]\n",
               stderr);
    std::exit(2);
}

long parse_number(const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage();
    return value;
}

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--close") {
            o.keep_alive = false;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char *value = argv[++i];
        if (flag == "--address")
            o.address = value;
        else if (flag == "--port")
            o.port = static_cast<int>(parse_number(value, 1, 65535));
        else if (flag == "--path")
            o.path = value;
        else if (flag == "--requests")
            o.requests = parse_number(value, 1, 100000000);
        else if (flag == "--clients")
            o.clients = parse_number(value, 1, 4096);
        else if (flag == "--time-limit")
            o.time_limit_s = parse_number(value, 1, 86400);
        else if (flag == "--request-timeout")
            o.request_timeout_s = parse_number(value, 1, 3600);
        else if (flag == "--expect-prefix")
            o.expect_prefix = value;
        else if (flag == "--expect-suffix")
            o.expect_suffix = value;
        else
            usage();
    }
    if (o.port == 0)
        usage();
    return o;
}

// Printable excerpt of an answer for a report line.
std::string excerpt(std::string_view text)
{
    std::string out;
    for (const char c : text.substr(0, 120)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out.push_back(c >= ' ' && c < '\x7f' ? c : '?');
    }
    if (text.size() > 120)
        out += "...";
    return out;
}

void report(long client, long seq, const std::string &what)
{
    const std::lock_guard<std::mutex> lock(report_mutex);
    if (reported++ < MAX_REPORTED)
        std::fprintf(stderr, "load-driver: client %ld request %ld: %s\n", client, seq,
                     what.c_str());
}

// Receive timeout for the next request: the per-request bound, but never past the deadline.
bool set_timeouts(int fd, const Options &o, Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    const long ms = std::min<long>(static_cast<long>(left.count()), o.request_timeout_s * 1000);
    timeval tv = {};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int open_connection(const Options &o, Clock::time_point deadline, std::string *error)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr) != 1) {
        *error = "not a numeric IPv4 address: " + o.address;
        close(fd);
        return -1;
    }
    // The send timeout also bounds connect().
    if (!set_timeouts(fd, o, deadline) ||
        connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes read from one connection; what is past the current response stays for the next one.
struct Reader {
    int fd = -1;
    std::string buffer;
    bool eof = false;
    std::string error;
};

// Reads more into the buffer; false at end of stream, on time-out or error.
bool fill(Reader &r)
{
    char chunk[16384];
    for (;;) {
        const ssize_t got = recv(r.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            r.buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        if (got == 0) {
            r.eof = true;
            r.error = "connection closed before the response was complete";
            return false;
        }
        if (errno == EINTR)
            continue;
        r.error = errno == EAGAIN || errno == EWOULDBLOCK
                      ? "timed out waiting for the response"
                      : std::string("recv: ") + std::strerror(errno);
        return false;
    }
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Response {
    int status = 0;
    std::string body;
    bool close = false; // the server ends the connection after this response
};

// Reads one whole response: status line, headers, then a body framed by Content-Length, by
// chunks, or by the end of the connection.
bool read_response(Reader &r, Response *out)
{
    std::size_t head_end;
    while ((head_end = r.buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill(r))
            return false;
    const std::string head = r.buffer.substr(0, head_end);
    r.buffer.erase(0, head_end + 4);

    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string status_line = head.substr(0, line_end);
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
        r.error = "malformed status line '" + excerpt(status_line) + "'";
        return false;
    }
    out->status = std::atoi(status_line.c_str() + 9);
    out->close = status_line.rfind("HTTP/1.0", 0) == 0;

    long content_length = -1;
    bool chunked = false;
    std::size_t pos = line_end;
    while (pos < head.size()) {
        pos += 2;
        const std::size_t end = std::min(head.find("\r\n", pos), head.size());
        const std::string line = head.substr(pos, end - pos);
        pos = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(line.substr(0, colon));
        std::string value = lower(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-length")
            content_length = std::atol(value.c_str());
        else if (name == "transfer-encoding")
            chunked = value.find("chunked") != std::string::npos;
        else if (name == "connection")
            out->close = value.find("close") != std::string::npos ||
                         (out->close && value.find("keep-alive") == std::string::npos);
    }

    if (chunked) {
        for (;;) {
            std::size_t size_end;
            while ((size_end = r.buffer.find("\r\n")) == std::string::npos)
                if (!fill(r))
                    return false;
            const unsigned long size = std::strtoul(r.buffer.c_str(), nullptr, 16);
            r.buffer.erase(0, size_end + 2);
            if (size == 0) {
                // Trailers, if any, end with an empty line.
                std::size_t trailer_end;
                while ((trailer_end = r.buffer.find("\r\n")) != 0) {
                    if (trailer_end != std::string::npos)
                        r.buffer.erase(0, trailer_end + 2);
                    else if (!fill(r))
                        return false;
                }
                r.buffer.erase(0, 2);
                return true;
            }
            while (r.buffer.size() < size + 2)
                if (!fill(r))
                    return false;
            out->body.append(r.buffer, 0, size);
            r.buffer.erase(0, size + 2);
        }
    }
    if (content_length >= 0) {
        const auto length = static_cast<std::size_t>(content_length);
        while (r.buffer.size() < length)
            if (!fill(r))
                return false;
        out->body = r.buffer.substr(0, length);
        r.buffer.erase(0, length);
        return true;
    }
    // No framing: the body runs to the end of the connection.
    out->close = true;
    while (fill(r)) {
    }
    if (!r.eof)
        return false;
    out->body = std::move(r.buffer);
    r.buffer.clear();
    return true;
}

void run_client(const Options &o, long client, long count, Clock::time_point deadline,
                ClientResult *result)
{
    result->latencies_ms.reserve(static_cast<std::size_t>(count));
    Reader reader;
    for (long seq = 0; seq < count; ++seq) {
        if (Clock::now() >= deadline) {
            result->unsent += count - seq;
            report(client, seq,
                   "time limit reached, " + std::to_string(count - seq) +
                       " request(s) of this client not sent");
            break;
        }
        if (reader.fd == -1) {
            std::string error;
            reader = Reader{};
            reader.fd = open_connection(o, deadline, &error);
            if (reader.fd == -1) {
                ++result->unsent;
                report(client, seq, error);
                continue;
            }
            ++result->connections;
        } else if (!set_timeouts(reader.fd, o, deadline)) {
            result->unsent += count - seq;
            report(client, seq,
                   "time limit reached, " + std::to_string(count - seq) +
                       " request(s) of this client not sent");
            break;
        }

        const std::string value = "load-" + std::to_string(client) + "-" + std::to_string(seq);
        const std::string body = "name=" + value;
        const std::string request =
            "POST " + o.path + " HTTP/1.1\r\nHost: " + o.address + ":" + std::to_string(o.port) +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n" + (o.keep_alive ? "" : "Connection: close\r\n") +
            "\r\n" + body;

        const Clock::time_point start = Clock::now();
        ++result->sent;
        Response response;
        if (!gwtest::write_all(reader.fd, request)) {
            ++result->lost;
            report(client, seq, std::string("send: ") + std::strerror(errno));
            close(reader.fd);
            reader.fd = -1;
            continue;
        }
        if (!read_response(reader, &response)) {
            ++result->lost;
            report(client, seq, reader.error);
            close(reader.fd);
            reader.fd = -1;
            continue;
        }
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        result->latencies_ms.push_back(took.count());
        ++result->answered;

        const std::string expected = o.expect_prefix + value + o.expect_suffix;
        if (response.status == 200 && response.body == expected) {
            ++result->correct;
        } else {
            ++result->wrong;
            report(client, seq,
                   "status " + std::to_string(response.status) + ", body '" +
                       excerpt(response.body) + "', wanted 200 '" + excerpt(expected) + "'");
        }
        if (response.close || !o.keep_alive) {
            close(reader.fd);
            reader.fd = -1;
        }
    }
    if (reader.fd != -1)
        close(reader.fd);
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse_options(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    const long clients = std::min(o.clients, o.requests);
    std::vector<ClientResult> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(o.time_limit_s);
    for (long c = 0; c < clients; ++c) {
        // The first (requests % clients) clients take one request more.
        const long count = o.requests / clients + (c < o.requests % clients ? 1 : 0);
        threads.emplace_back(run_client, std::cref(o), c, count, deadline,
                             &results[static_cast<std::size_t>(c)]);
    }
    for (std::thread &t : threads)
        t.join();
    const std::chrono::duration<double> elapsed = Clock::now() - start;

    ClientResult total;
    for (const ClientResult &r : results) {
        total.sent += r.sent;
        total.answered += r.answered;
        total.correct += r.correct;
        total.wrong += r.wrong;
        total.lost += r.lost;
        total.unsent += r.unsent;
        total.connections += r.connections;
        total.latencies_ms.insert(total.latencies_ms.end(), r.latencies_ms.begin(),
                                  r.latencies_ms.end());
    }
    std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
    const long failures = total.wrong + total.lost + total.unsent;

    std::printf("load-driver: %ld requests planned, %ld clients, %s, %ld connections\n", o.requests,
                clients, o.keep_alive ? "keep-alive" : "one connection per request",
                total.connections);
    std::printf("load-driver: sent %ld, answered %ld, correct %ld, wrong %ld, lost %ld, "
                "unsent %ld, failures %ld\n",
                total.sent, total.answered, total.correct, total.wrong, total.lost, total.unsent,
                failures);
    std::printf("load-driver: %.2f s, %.0f req/s, latency ms p50 %.2f p99 %.2f max %.2f\n",
                elapsed.count(), static_cast<double>(total.answered) / elapsed.count(),
                percentile(total.latencies_ms, 0.50), percentile(total.latencies_ms, 0.99),
                total.latencies_ms.empty() ? 0.0 : total.latencies_ms.back());
    if (reported > MAX_REPORTED)
        std::fprintf(stderr, "load-driver: %ld more failure(s) not shown\n",
                     reported - MAX_REPORTED);

    const bool ok = failures == 0 && total.sent == o.requests && total.answered == total.sent &&
                    total.correct == o.requests;
    std::printf("load-driver: %s\n", ok ? "every client got exactly its own answer"
                                        : "FAILED: not every request got its own answer");
    return ok ? 0 : 1;
}
