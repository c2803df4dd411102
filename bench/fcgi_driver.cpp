// Benchmark driver for the FastCGI responder: one process, driven over a Unix socket as a web
// server drives it, with no web server in the way; reports microseconds per request.
//
// The responder gets a listening Unix socket as descriptor 0 and an empty environment. Each
// request is one connection (or one kept connection for all with --keep-conn): BEGIN_REQUEST,
// the CGI variables a server sends, the body, then records are read up to END_REQUEST, whose
// application status is checked. At the end SIGTERM must let the process exit 0.
#include "io.h"
#include "timing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr unsigned char FCGI_BEGIN_REQUEST = 1;
constexpr unsigned char FCGI_END_REQUEST = 3;
constexpr unsigned char FCGI_PARAMS = 4;
constexpr unsigned char FCGI_STDIN = 5;
constexpr unsigned char FCGI_STDOUT = 6;
constexpr unsigned char FCGI_STDERR = 7;
constexpr unsigned char FCGI_RESPONDER = 1;
constexpr unsigned char FCGI_KEEP_CONN = 1;

struct Options {
    long runs = 1000;
    long warmup = 20;
    bool show = false;
    bool keep_conn = false;
    int expected_exit = 0;
    std::string method = "POST";
    std::string body;
    bool have_length = true;
    std::string length; // empty: the body's size
    std::vector<std::string> command;
};

[[noreturn]] void usage()
{
    std::fputs("usage: bench-fcgi-driver [--runs N] [--warmup N] [--show] [--keep-conn]\n"
               "         [--method M|--no-method] [--body TEXT] [--length TEXT|--no-length]\n"
               "         --cmd EXIT PROGRAM [ARG...]\n",
               stderr);
    std::exit(2);
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(2);
}

long number(const char *text, long max)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max)
        usage();
    return value;
}

void add_record(std::string *out, unsigned char type, std::string_view content)
{
    const auto size = static_cast<unsigned>(content.size());
    const char header[8] = {1,
                            static_cast<char>(type),
                            0,
                            1,
                            static_cast<char>(size >> 8),
                            static_cast<char>(size & 0xff),
                            0,
                            0};
    out->append(header, sizeof header);
    out->append(content);
}

// A name-value pair in the short or the long length encoding, as its length needs.
void add_length(std::string *out, std::size_t n)
{
    if (n < 128) {
        out->push_back(static_cast<char>(n));
        return;
    }
    out->push_back(static_cast<char>(0x80 | (n >> 24)));
    out->push_back(static_cast<char>((n >> 16) & 0xff));
    out->push_back(static_cast<char>((n >> 8) & 0xff));
    out->push_back(static_cast<char>(n & 0xff));
}

// The whole request, built once: every run sends the same bytes.
std::string build_request(const Options &o)
{
    std::vector<std::pair<std::string, std::string>> params = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_SOFTWARE", "bench-fcgi-driver"},
        {"SERVER_NAME", "localhost"},
        {"SERVER_PORT", "80"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"SCRIPT_NAME", "/cgi-bin/form"},
        {"QUERY_STRING", ""},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    if (!o.method.empty())
        params.emplace_back("REQUEST_METHOD", o.method);
    if (o.have_length)
        params.emplace_back("CONTENT_LENGTH",
                            o.length.empty() ? std::to_string(o.body.size()) : o.length);
    std::string pairs;
    for (const auto &[name, value] : params) {
        add_length(&pairs, name.size());
        add_length(&pairs, value.size());
        pairs += name;
        pairs += value;
    }
    std::string out;
    const char begin[8] = {
        0, FCGI_RESPONDER, static_cast<char>(o.keep_conn ? FCGI_KEEP_CONN : 0), 0, 0, 0, 0, 0};
    add_record(&out, FCGI_BEGIN_REQUEST, std::string_view(begin, sizeof begin));
    add_record(&out, FCGI_PARAMS, pairs);
    add_record(&out, FCGI_PARAMS, {});
    for (std::size_t at = 0; at < o.body.size(); at += 65535)
        add_record(&out, FCGI_STDIN, std::string_view(o.body).substr(at, 65535));
    add_record(&out, FCGI_STDIN, {});
    return out;
}

int connect_unix(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1)
        die("connect");
    return fd;
}

// Reads records up to END_REQUEST; returns its application status, or -1 when the stream
// breaks off, carries STDERR or a protocol status other than REQUEST_COMPLETE.
int read_reply(int fd, bool show)
{
    static char buffer[1 << 17];
    std::size_t have = 0;
    for (;;) {
        // Whole records off the front of the buffer.
        std::size_t at = 0;
        while (have - at >= 8) {
            const auto *h = reinterpret_cast<const unsigned char *>(buffer + at);
            const std::size_t content = (std::size_t{h[4]} << 8) | h[5];
            const std::size_t total = 8 + content + h[6];
            if (have - at < total)
                break;
            const char *data = buffer + at + 8;
            if (h[0] != 1 || h[2] != 0 || h[3] != 1 || h[1] == FCGI_STDERR)
                return -1;
            if (h[1] == FCGI_STDOUT && show)
                std::fwrite(data, 1, content, stdout);
            if (h[1] == FCGI_END_REQUEST) {
                if (content != 8 || data[4] != 0)
                    return -1;
                const auto *b = reinterpret_cast<const unsigned char *>(data);
                return static_cast<int>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                        (std::uint32_t{b[2]} << 8) | b[3]);
            }
            at += total;
        }
        std::memmove(buffer, buffer + at, have - at);
        have -= at;
        const ssize_t r = read(fd, buffer + have, sizeof buffer - have);
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        have += static_cast<std::size_t>(r);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--cmd") {
            o.expected_exit = static_cast<int>(number(value(), 255));
            o.command.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--runs") {
            o.runs = number(value(), 100000000);
        } else if (a == "--warmup") {
            o.warmup = number(value(), 100000000);
        } else if (a == "--show") {
            o.show = true;
        } else if (a == "--keep-conn") {
            o.keep_conn = true;
        } else if (a == "--method") {
            o.method = value();
        } else if (a == "--no-method") {
            o.method.clear();
        } else if (a == "--body") {
            o.body = value();
        } else if (a == "--length") {
            o.length = value();
        } else if (a == "--no-length") {
            o.have_length = false;
        } else {
            usage();
        }
    }
    if (o.command.empty() || o.runs < 1)
        usage();
    if (o.show) {
        o.runs = 1;
        o.warmup = 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string request = build_request(o);

    // The socket first, so the responder can accept from its first instruction on.
    char folder[] = "/tmp/bench-fcgi-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        die("mkdtemp");
    const std::string path = std::string(folder) + "/responder.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (listener == -1 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1 ||
        listen(listener, 64) == -1)
        die("listen");
    gwtest::ChildDescriptors descriptors;
    descriptors.in = listener;
    descriptors.out = gwtest::CLOSED;
    const gwtest::StartedProcess child = gwtest::start_process(o.command, {}, descriptors);
    close(listener);

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(o.runs));
    int fd = -1;
    int failed = 0;
    for (long r = -o.warmup; r < o.runs && failed == 0; ++r) {
        const double start = bench::now_us();
        if (fd == -1)
            fd = connect_unix(path);
        if (!gwtest::write_all(fd, request))
            die("write");
        const int status = read_reply(fd, o.show);
        if (status != o.expected_exit) {
            std::fprintf(stderr, "bench-fcgi-driver: application status %d, expected %d\n", status,
                         o.expected_exit);
            failed = 1;
        }
        // Without FCGI_KEEP_CONN the responder closes the connection after its end record.
        char extra = 0;
        if (!o.keep_conn) {
            if (read(fd, &extra, 1) != 0) {
                std::fputs("bench-fcgi-driver: connection left open\n", stderr);
                failed = 1;
            }
            close(fd);
            fd = -1;
        }
        if (r >= 0)
            samples.push_back(bench::now_us() - start);
    }
    if (fd != -1)
        close(fd);

    // SIGTERM ends an idle responder with status 0.
    kill(child.pid, SIGTERM);
    int wstatus = 0;
    while (waitpid(child.pid, &wstatus, 0) == -1)
        if (errno != EINTR)
            die("waitpid");
    unlink(path.c_str());
    rmdir(folder);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        std::fprintf(stderr, "bench-fcgi-driver: responder ended with wait status %d\n", wstatus);
        failed = 1;
    }
    if (failed != 0)
        return 1;
    if (o.show)
        return 0;
    bench::print_summary(&samples);
    return 0;
}
