// Benchmark driver: runs CGI programs as a web server would and reports microseconds per request.
//
// Each run spawns the program with only CGI variables in its environment, feeds the body through
// a pipe while reading and dropping the output, and checks the exit status. Several programs
// given on one command line run interleaved, so that machine noise hits them alike: in the order
// given, or with --shuffle in a new random order each round, so that no program always runs
// right after another. --cpu adds each program's CPU time per request (user and system, of the
// process and its children, as wait4 reports it).
#include "timing.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

struct Program {
    int expected_exit = 0;
    std::vector<char *> argv;
    std::vector<double> samples;
    std::vector<double> cpu;
};

struct Options {
    long runs = 100;
    long warmup = 3;
    bool show = false;
    bool shuffle = false;
    bool cpu = false;
    std::string method = "POST";
    std::string body;
    unsigned long long fill = 0; // total body size; the part past the text is 'x' bytes
    bool have_length = true;
    std::string length; // empty: the body's size
};

[[noreturn]] void usage()
{
    std::fputs("usage: bench-driver [--runs N] [--warmup N] [--show] [--shuffle] [--cpu]\n"
               "         [--method M|--no-method] [--body TEXT] [--fill BYTES]\n"
               "         [--length TEXT|--no-length]\n"
               "         --cmd EXIT PROGRAM [ARG...] [--cmd EXIT PROGRAM [ARG...]]...\n",
               stderr);
    std::exit(2);
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(2);
}

// A whole decimal number from 0 to max, else the usage text.
long number(const char *text, long max)
{
    long value = 0;
    if (!bench::whole_number(text, max, &value))
        usage();
    return value;
}

// Writes the body in pieces: the text first, then 'x' bytes up to the total size.
class BodySource
{
  public:
    BodySource(const std::string &text, unsigned long long total)
        : text_(text), total_(std::max<unsigned long long>(total, text.size())), filler_(65536, 'x')
    {
    }
    unsigned long long size() const
    {
        return total_;
    }
    // Next chunk at offset; returns its length (0 at the end).
    std::size_t chunk(unsigned long long offset, const char **data) const
    {
        if (offset < text_.size()) {
            *data = text_.data() + offset;
            return text_.size() - static_cast<std::size_t>(offset);
        }
        const unsigned long long left = total_ - offset;
        *data = filler_.data();
        return static_cast<std::size_t>(std::min<unsigned long long>(left, filler_.size()));
    }

  private:
    std::string text_;
    unsigned long long total_;
    std::string filler_;
};

// One request: spawn, stream the body in, drain the output, reap. Returns the exit status
// (or 128 + signal), the elapsed microseconds and the process's CPU microseconds.
int run_once(const Program &p, const std::vector<char *> &envp, const BodySource &body, bool show,
             double *elapsed, double *cpu)
{
    int in[2];
    int out[2];
    const double start = bench::now_us();
    if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1)
        die("pipe2");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The driver ignores SIGPIPE; the program must start with the default, as under a server.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, p.argv[0], &actions, &attr, p.argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        errno = rc;
        die(p.argv[0]);
    }

    int to_child = in[1];
    unsigned long long sent = 0;
    if (body.size() == 0) {
        close(to_child);
        to_child = -1;
    } else {
        fcntl(to_child, F_SETFL, O_NONBLOCK);
    }
    static char sink[65536];
    int from_child = out[0];
    while (from_child != -1) {
        pollfd fds[2] = {{from_child, POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(fds, to_child == -1 ? 1 : 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (to_child != -1 && fds[1].revents != 0) {
            const char *data = nullptr;
            const std::size_t len = body.chunk(sent, &data);
            const ssize_t w = write(to_child, data, len);
            if (w > 0)
                sent += static_cast<unsigned long long>(w);
            // A program that stops reading (or exits) ends the body; that is its choice.
            if ((w == -1 && errno != EAGAIN && errno != EINTR) || sent == body.size()) {
                close(to_child);
                to_child = -1;
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t r = read(from_child, sink, sizeof sink);
            if (r > 0 && show)
                std::fwrite(sink, 1, static_cast<std::size_t>(r), stdout);
            if (r == 0 || (r == -1 && errno != EINTR && errno != EAGAIN)) {
                close(from_child);
                from_child = -1;
            }
        }
    }
    if (to_child != -1)
        close(to_child);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) == -1)
        if (errno != EINTR)
            die("wait4");
    *elapsed = bench::now_us() - start;
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<Program> programs;
    int i = 1;
    auto value = [&]() -> const char * {
        if (i + 1 >= argc)
            usage();
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cmd") {
            Program p;
            p.expected_exit = static_cast<int>(number(value(), 255));
            while (i + 1 < argc && std::strcmp(argv[i + 1], "--cmd") != 0)
                p.argv.push_back(argv[++i]);
            if (p.argv.empty())
                usage();
            p.argv.push_back(nullptr);
            programs.push_back(std::move(p));
        } else if (programs.empty() && a == "--runs") {
            o.runs = number(value(), 100000000);
        } else if (programs.empty() && a == "--warmup") {
            o.warmup = number(value(), 100000000);
        } else if (programs.empty() && a == "--show") {
            o.show = true;
        } else if (programs.empty() && a == "--shuffle") {
            o.shuffle = true;
        } else if (programs.empty() && a == "--cpu") {
            o.cpu = true;
        } else if (programs.empty() && a == "--method") {
            o.method = value();
        } else if (programs.empty() && a == "--no-method") {
            o.method.clear();
        } else if (programs.empty() && a == "--body") {
            o.body = value();
        } else if (programs.empty() && a == "--fill") {
            o.fill = static_cast<unsigned long long>(number(value(), 1L << 40));
        } else if (programs.empty() && a == "--length") {
            o.length = value();
        } else if (programs.empty() && a == "--no-length") {
            o.have_length = false;
        } else {
            usage();
        }
    }
    if (programs.empty() || o.runs < 1)
        usage();

    const BodySource body(o.body, o.fill);
    // The variables a web server sets for a form POST, and nothing else.
    std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1",
                                    "SERVER_PROTOCOL=HTTP/1.1",
                                    "SERVER_SOFTWARE=bench-driver",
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
                      (o.length.empty() ? std::to_string(body.size()) : o.length));
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::signal(SIGPIPE, SIG_IGN);
    if (o.show) {
        o.runs = 1;
        o.warmup = 0;
    }
    int failed = 0;
    std::vector<Program *> order;
    for (Program &p : programs)
        order.push_back(&p);
    std::mt19937 random(1);
    for (long r = -o.warmup; r < o.runs; ++r) {
        if (o.shuffle)
            std::shuffle(order.begin(), order.end(), random);
        for (Program *next : order) {
            Program &p = *next;
            double us = 0;
            double cpu = 0;
            const int status = run_once(p, envp, body, o.show, &us, &cpu);
            if (status != p.expected_exit) {
                std::fprintf(stderr, "bench-driver: %s exited with %d, expected %d\n", p.argv[0],
                             status, p.expected_exit);
                failed = 1;
            }
            if (r >= 0) {
                p.samples.push_back(us);
                p.cpu.push_back(cpu);
            }
        }
        if (failed != 0)
            return 1;
    }
    if (o.show)
        return 0;
    // One line per program, in the order given: mean, median and minimum microseconds per
    // request, then those of its CPU time with --cpu.
    for (Program &p : programs)
        bench::print_summary(&p.samples, o.cpu ? &p.cpu : nullptr);
    return 0;
}
