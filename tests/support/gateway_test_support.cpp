// Private network, scripted backend and CGI runner shared by the gateway's tests.
#include "gateway_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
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

bool write_file(const char *path, const std::string &text)
{
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

bool unshare_network()
{
    // Root may lack the capability in a container; a user namespace can still give it.
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0)
        return true;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // setgroups must be denied before an unprivileged process may write its gid map.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    return true;
}

bool bring_loopback_up()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

sockaddr_in backend_address()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(BACKEND_TEST_PORT));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1:8888, or -1. SO_REUSEADDR only lets it past connections
// of an earlier test in TIME_WAIT; another listener still makes the bind fail.
int listen_on_backend_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = backend_address();
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t r = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (r > 0)
            sent += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

void reset_and_close(int fd)
{
    const linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close(fd);
}

std::vector<std::string> split_blanks(const char *text)
{
    std::vector<std::string> words;
    std::istringstream stream(text == nullptr ? "" : text);
    std::string word;
    while (stream >> word)
        words.push_back(word);
    return words;
}

int launcher_error_code()
{
    for (const std::string &word : launcher()) {
        const std::string key = "--error-exitcode=";
        if (word.compare(0, key.size(), key) == 0)
            return static_cast<int>(std::strtol(word.c_str() + key.size(), nullptr, 10));
    }
    return -1;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what is readable on fd; false once it reached end of input.
bool drain(int fd, std::string *into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r > 0) {
            into->append(buffer, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 && errno == EAGAIN;
    }
}

} // namespace

void enter_private_network()
{
    if (!unshare_network() || !bring_loopback_up()) {
        std::printf("note: no private network namespace (%s); tests use the host loopback\n",
                    std::strerror(errno));
        std::fflush(stdout);
    }
    const int probe = listen_on_backend_port();
    if (probe == -1) {
        std::fprintf(stderr, "port %d is taken on 127.0.0.1 (%s): the tests need it free\n",
                     BACKEND_TEST_PORT, std::strerror(errno));
        std::exit(2);
    }
    close(probe);
}

std::string executable_under_test(int argc, char **argv)
{
    if (argc > 1)
        return argv[1];
    if (const char *path = std::getenv("GATEWAY_UNDER_TEST"))
        return path;
    std::fprintf(stderr, "usage: %s EXECUTABLE (or set GATEWAY_UNDER_TEST)\n", argv[0]);
    std::exit(2);
}

int run_tests_in_private_network(int argc, char **argv, std::string *executable)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    enter_private_network();
    if (executable != nullptr)
        *executable = executable_under_test(argc, argv);
    return RUN_ALL_TESTS();
}

std::vector<std::string> launcher()
{
    return split_blanks(std::getenv("GATEWAY_TEST_LAUNCHER"));
}

BackendScript replying(std::string reply)
{
    BackendScript script;
    script.reply = std::move(reply);
    return script;
}

BackendScript replying_in_pieces(std::vector<std::string> pieces)
{
    BackendScript script;
    script.behaviour = Behaviour::reply_in_pieces;
    script.pieces = std::move(pieces);
    return script;
}

BackendScript acting(Behaviour behaviour)
{
    BackendScript script;
    script.behaviour = behaviour;
    return script;
}

ScriptedBackend::ScriptedBackend(BackendScript script) : script_(std::move(script))
{
    listener_ = listen_on_backend_port();
    if (listener_ == -1)
        throw std::runtime_error(std::string("port 8888 is taken: ") + std::strerror(errno));
    set_nonblocking(listener_);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        close(listener_);
        throw std::runtime_error("pipe2 failed");
    }
    thread_ = std::thread([this] { serve(); });
}

ScriptedBackend::~ScriptedBackend()
{
    if (thread_.joinable())
        finish();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

BackendRecord ScriptedBackend::finish()
{
    if (thread_.joinable()) {
        const char stop = 's';
        (void)!write(stop_pipe_[1], &stop, 1);
        thread_.join();
        close(listener_);
        listener_ = -1;
    }
    return record_;
}

void ScriptedBackend::serve()
{
    for (;;) {
        // Pending connections are taken before the stop request, so a connection made by a
        // gateway that has already ended is still counted.
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd != -1) {
            ++record_.connections;
            accepted_.store(true);
            if (!serve_connection(fd))
                return;
            continue;
        }
        pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        if ((waits[0].revents & POLLIN) == 0 && (waits[1].revents & POLLIN) != 0)
            return;
    }
}

// Plays the script on one connection; false when a stop request ended it.
bool ScriptedBackend::serve_connection(int fd)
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
    if (behaviour == Behaviour::accept_never_read) {
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        close(fd);
        return false;
    }

    // Read to the end of the request; data already queued wins over a stop request.
    char buffer[65536];
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waits[0].revents != 0) {
            const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
            if (r > 0) {
                record_.received.append(buffer, static_cast<std::size_t>(r));
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            record_.saw_eof = r == 0;
            break;
        }
        if (waits[1].revents != 0) {
            close(fd);
            return false;
        }
    }

    switch (behaviour) {
    case Behaviour::reply_once:
        send_all(fd, script_.reply);
        close(fd);
        break;
    case Behaviour::reply_in_pieces: {
        // A gateway that keeps receiving waits here until the run's deadline kills it.
        send_all(fd, script_.pieces.front());
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        for (std::size_t i = 1; i < script_.pieces.size(); ++i)
            send_all(fd, script_.pieces[i]);
        close(fd);
        return false;
    }
    case Behaviour::reset_after_read:
        reset_and_close(fd);
        break;
    default:
        close(fd);
        break;
    }
    return true;
}

StartedProcess start_process(const std::vector<std::string> &words,
                             const std::vector<std::string> &environment)
{
    std::vector<std::string> words_copy = words;
    std::vector<char *> argv;
    argv.reserve(words_copy.size() + 1);
    for (std::string &word : words_copy)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = environment;
    std::vector<char *> envp;
    envp.reserve(env_copy.size() + 1);
    for (std::string &entry : env_copy)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == -1)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls here: the test process may have threads.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // execvpe searches PATH of the test process, so a launcher may be named bare.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

CgiResult run_cgi(const std::string &executable, const std::vector<std::string> &environment,
                  const BodyDelivery &delivery)
{
    // EPIPE on the body pipe is a result to report, not a reason for the test to die.
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> words = launcher();
    const bool launched = !words.empty();
    words.push_back(executable);
    const StartedProcess process = start_process(words, environment);
    const pid_t pid = process.pid;
    set_nonblocking(process.in);
    set_nonblocking(process.out);
    set_nonblocking(process.err);

    CgiResult result;
    const auto start = Clock::now();
    const auto deadline = start + (launched ? milliseconds(120000) : milliseconds(20000));
    const auto accept_deadline = start + (launched ? milliseconds(30000) : milliseconds(5000));
    const std::string &body = delivery.bytes;
    std::size_t piece_end = delivery.piece == 0 ? body.size() : 0;
    auto next_piece_at = start;
    bool first_byte_pending = true;
    int body_fd = process.in;
    bool out_open = true;
    bool err_open = true;

    while (out_open || err_open) {
        const auto now = Clock::now();
        if (now >= deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (body_fd != -1 && result.body_written == piece_end && piece_end < body.size() &&
            now >= next_piece_at)
            piece_end = std::min(body.size(), piece_end + delivery.piece);
        bool hold = false;
        if (first_byte_pending && delivery.wait_for_accept != nullptr &&
            !delivery.wait_for_accept->accepted() && now < accept_deadline)
            hold = true;
        const bool want_write = body_fd != -1 && !hold && result.body_written < piece_end;
        if (body_fd != -1 && !hold && result.body_written == body.size()) {
            close(body_fd); // the whole body is out: end of input
            body_fd = -1;
        }

        pollfd waits[3] = {{out_open ? process.out : -1, POLLIN, 0},
                           {err_open ? process.err : -1, POLLIN, 0},
                           {want_write ? body_fd : -1, POLLOUT, 0}};
        auto wake = deadline;
        if (hold)
            wake = std::min(wake, now + milliseconds(2));
        if (body_fd != -1 && result.body_written == piece_end && piece_end < body.size())
            wake = std::min(wake, next_piece_at);
        const auto wait_ms = std::chrono::duration_cast<milliseconds>(wake - now).count();
        if (poll(waits, 3, static_cast<int>(std::max<long long>(wait_ms, 0) + 1)) < 0 &&
            errno != EINTR)
            break;

        if (waits[0].revents != 0)
            out_open = drain(process.out, &result.out);
        if (waits[1].revents != 0)
            err_open = drain(process.err, &result.err);
        if (want_write && waits[2].revents != 0) {
            if (first_byte_pending) {
                first_byte_pending = false;
                result.accepted_before_first_byte =
                    delivery.wait_for_accept != nullptr && delivery.wait_for_accept->accepted();
            }
            const ssize_t r =
                write(body_fd, body.data() + result.body_written, piece_end - result.body_written);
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
    if (body_fd != -1)
        close(body_fd);
    close(process.out);
    close(process.err);

    // The gateway has closed stdout; it may still need a moment to be reaped.
    int status = 0;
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
        result.launcher_error = launched && result.exit_status == launcher_error_code();
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace gwtest
