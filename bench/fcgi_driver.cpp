// Benchmark driver for the FastCGI responder: one process, driven over a Unix socket as a web
// server drives it, with no web server in the way; reports microseconds per request.
//
// The responder gets a listening Unix socket as descriptor 0 and an empty environment (the tests'
// FastCGI client starts it and speaks the protocol). Each request is one connection (or one kept
// connection for all with --keep-conn): BEGIN_REQUEST, the CGI variables a server sends, the
// body; the reply is read up to END_REQUEST, whose application status is checked. At the end
// SIGTERM must let the process exit 0.
#include "fastcgi_client.h"
#include "timing.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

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

long number(const char *text, long max)
{
    long value = 0;
    if (!bench::whole_number(text, max, &value))
        usage();
    return value;
}

// The whole request, built once: every run sends the same bytes. The variables are those that
// bench-driver gives a CGI process.
std::string build_request(const Options &o)
{
    std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1",
                                    "SERVER_PROTOCOL=HTTP/1.1",
                                    "SERVER_SOFTWARE=bench-fcgi-driver",
                                    "SERVER_NAME=localhost",
                                    "SERVER_PORT=80",
                                    "REMOTE_ADDR=127.0.0.1",
                                    "SCRIPT_NAME=/cgi-bin/form",
                                    "QUERY_STRING=",
                                    "CONTENT_TYPE=application/x-www-form-urlencoded"};
    if (!o.method.empty())
        env.push_back("REQUEST_METHOD=" + o.method);
    if (o.have_length)
        env.push_back("CONTENT_LENGTH=" +
                      (o.length.empty() ? std::to_string(o.body.size()) : o.length));
    gwtest::fcgi::Request request;
    request.keep_conn = o.keep_conn;
    request.params = gwtest::fcgi::params_from_environment(env);
    return gwtest::fcgi::request_head(request) + gwtest::fcgi::request_body(request, o.body);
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
    gwtest::fcgi::Responder responder(o.command);

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(o.runs));
    std::unique_ptr<gwtest::fcgi::Connection> kept;
    int failed = 0;
    for (long r = -o.warmup; r < o.runs && failed == 0; ++r) {
        const double start = bench::now_us();
        gwtest::fcgi::Reply reply;
        if (o.keep_conn) {
            if (!kept)
                kept = std::make_unique<gwtest::fcgi::Connection>(responder.connect_fd());
            reply = kept->exchange(request, gwtest::fcgi::Until::end_request);
        } else {
            // Without FCGI_KEEP_CONN the responder closes the connection after its end record.
            gwtest::fcgi::Connection connection(responder.connect_fd());
            reply = connection.exchange(request, gwtest::fcgi::Until::close);
        }
        if (r >= 0)
            samples.push_back(bench::now_us() - start);
        if (!reply.ended || reply.protocol_status != gwtest::fcgi::REQUEST_COMPLETE ||
            reply.app_status != static_cast<std::uint32_t>(o.expected_exit) || !reply.err.empty() ||
            (!o.keep_conn && !reply.closed)) {
            std::fprintf(stderr,
                         "bench-fcgi-driver: ended %d, protocol status %d, application status %u "
                         "(expected %d), %zu bytes on stderr, closed %d\n",
                         reply.ended, reply.protocol_status, reply.app_status, o.expected_exit,
                         reply.err.size(), reply.closed);
            failed = 1;
        }
        if (o.show)
            std::fwrite(reply.out.data(), 1, reply.out.size(), stdout);
    }
    kept.reset();

    // SIGTERM ends an idle responder with status 0.
    const gwtest::fcgi::Responder::Ended ended = responder.stop();
    if (!ended.exited || ended.exit_status != 0) {
        std::fprintf(stderr, "bench-fcgi-driver: responder ended with status %d, signal %d\n",
                     ended.exit_status, ended.signal);
        failed = 1;
    }
    if (failed != 0)
        return 1;
    if (o.show)
        return 0;
    bench::print_summary(&samples);
    return 0;
}
