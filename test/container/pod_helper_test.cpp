// The pod's helper: the launcher that hands the gateway its FastCGI socket, and the probes,
// each run as the container runs it.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fcgi = gwtest::fcgi;

const std::string &helper()
{
    return gwtest::argument(0, "cgi-gateway-pod");
}

const std::string &gateway()
{
    return gwtest::argument(1, "the gateway");
}

// A folder of the test's own for socket paths, removed with what is in it.
class Folder
{
  public:
    Folder()
    {
        char pattern[] = "/tmp/pod-helper.XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~Folder()
    {
        std::system(("rm -rf '" + path_ + "'").c_str());
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    std::string at(const std::string &name) const
    {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

int connect_unix(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
}

// A connection once the launched program listens: polled, five seconds at most.
int connect_when_listening(const std::string &path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connect_unix(path);
        if (fd != -1)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// The helper run to its end with the body empty; its output and exit status.
gwtest::CgiResult run_helper(const std::vector<std::string> &words)
{
    std::vector<std::string> command{helper()};
    command.insert(command.end(), words.begin(), words.end());
    return gwtest::run_command(command, {}, {});
}

// The launched gateway, ended by SIGTERM (and reaped) when the test is done with it.
class Launched
{
  public:
    explicit Launched(const std::string &socket_path)
    {
        process_ = gwtest::start_process({helper(), "launch", socket_path, gateway()}, {});
    }
    ~Launched()
    {
        kill(process_.pid, SIGTERM);
        int status = 0;
        waitpid(process_.pid, &status, 0);
        for (const int fd : {process_.in, process_.out, process_.err})
            close(fd);
    }
    Launched(const Launched &) = delete;
    Launched &operator=(const Launched &) = delete;
    pid_t pid() const
    {
        return process_.pid;
    }

  private:
    gwtest::StartedProcess process_;
};

// A POST through the launched socket, answered from the backend.
void expect_page_through(const std::string &socket_path)
{
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    fcgi::Connection connection(connect_when_listening(socket_path));
    ASSERT_TRUE(connection.ok()) << "nothing listens on " << socket_path;
    fcgi::Request request;
    request.params = fcgi::params_from_environment(gwtest::post("6"));
    const fcgi::Reply reply =
        connection.exchange(fcgi::request_head(request) + fcgi::request_body(request, "a=1234"),
                            fcgi::Until::end_request);
    ASSERT_TRUE(reply.ended) << "no FCGI_END_REQUEST";
    EXPECT_EQ(reply.out, gwtest::page("stored"));
    EXPECT_EQ(reply.app_status, 0U);
    EXPECT_EQ(peer.finish().received, std::string("1234\0", 5));
}

// The gateway takes the socket as its descriptor 0 and serves FastCGI on it, as the same
// process (the launcher replaced itself), through a socket only its group may use.
TEST(Launch, TheGatewayServesOnTheSocketAsTheSameProcess)
{
    Folder folder;
    const std::string path = folder.at("fcgi.sock");
    Launched launched(path);
    expect_page_through(path);

    char exe[4096] = {};
    const ssize_t length =
        readlink(("/proc/" + std::to_string(launched.pid()) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(length, 0);
    char *wanted = realpath(gateway().c_str(), nullptr);
    EXPECT_STREQ(exe, wanted) << "the launcher's PID does not run the gateway";
    std::free(wanted);

    struct stat status {
    };
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0660U);
}

// A restarted container finds its previous socket file on the volume: it is replaced.
TEST(Launch, ReplacesASocketFileLeftByAnEarlierRun)
{
    Folder folder;
    const std::string path = folder.at("fcgi.sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    close(stale);

    Launched launched(path);
    expect_page_through(path);
}

// Two containers on one volume: the second may not take the socket of a responder that lives.
TEST(Launch, LeavesTheSocketOfALiveResponderAlone)
{
    Folder folder;
    const std::string path = folder.at("fcgi.sock");
    Launched first(path);
    close(connect_when_listening(path));
    const gwtest::CgiResult second = run_helper({"launch", path, gateway()});
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
    expect_page_through(path);
}

// What the launcher refuses, each with its exit status and a line on stderr: a bad command line
// (2), another kind of file at the path, which is left as it was, and a program that cannot be
// run (1).
TEST(Launch, RefusesWithoutTouchingOtherFiles)
{
    Folder folder;
    const std::string file = folder.at("not-a-socket");
    std::ofstream(file) << "kept\n";
    struct Case {
        const char *name;
        std::vector<std::string> words;
        int status;
    };
    const std::vector<Case> cases = {
        {"no program", {"launch", folder.at("s")}, 2},
        {"empty path", {"launch", "", gateway()}, 2},
        {"path longer than sun_path",
         {"launch", "/" + std::string(sizeof(sockaddr_un::sun_path), 'p'), gateway()},
         2},
        {"a regular file at the path", {"launch", file, gateway()}, 1},
        {"a program that is not there", {"launch", folder.at("s"), folder.at("missing")}, 1},
    };
    for (const Case &c : cases) {
        const gwtest::CgiResult result = run_helper(c.words);
        ASSERT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.exit_status, c.status) << c.name;
        EXPECT_FALSE(result.err.empty()) << c.name << ": no word on stderr";
    }
    std::ifstream kept(file);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "kept");
}

// A listener that answers every connection with `answer` once it has read the request, on a
// thread of its own until it is destroyed: on 127.0.0.1, or on a Unix socket at `path`.
class StandIn
{
  public:
    explicit StandIn(std::string answer, const std::string &path = "") : answer_(std::move(answer))
    {
        if (path.empty()) {
            listener_ = gwtest::listen_tcp("127.0.0.1", 0);
            port_ = gwtest::bound_port(listener_);
        } else {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
                    0 ||
                listen(listener_, 8) != 0)
                throw std::runtime_error("cannot listen on " + path);
        }
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd == -1)
                    return;
                char request[1024];
                const ssize_t got = recv(fd, request, sizeof request, 0);
                if (got > 0)
                    gwtest::write_all(fd, answer_);
                close(fd);
            }
        });
    }
    ~StandIn()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
    std::string port() const
    {
        return std::to_string(port_);
    }

  private:
    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

int probe_status(const std::vector<std::string> &words)
{
    std::vector<std::string> command{"probe"};
    command.insert(command.end(), words.begin(), words.end());
    const gwtest::CgiResult result = run_helper(command);
    return result.exited ? result.exit_status : -1;
}

TEST(Probe, HttpPassesOnA2xxStatusLineOnly)
{
    struct Case {
        const char *answer;
        int status;
    };
    for (const Case &c : std::vector<Case>{
             {"HTTP/1.1 204 No Content\r\n\r\n", 0},
             {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
             {"HTTP/1.1 502 Bad Gateway\r\n\r\n", 1},
             {"HTTP/1.1 301 Moved Permanently\r\n\r\n", 1},
             {"HTTP/1.1 2", 1},
             {"SSH-2.0-x 200\r\n", 1},
             {"", 1},
         }) {
        StandIn stand_in(c.answer);
        EXPECT_EQ(probe_status({"http", stand_in.port(), "/healthz"}), c.status) << c.answer;
    }
    const int closed_port = gwtest::listen_tcp("127.0.0.1", 0);
    const std::string port = std::to_string(gwtest::bound_port(closed_port));
    close(closed_port);
    EXPECT_EQ(probe_status({"http", port, "/healthz"}), 1) << "nothing listening";
    for (const std::vector<std::string> &words :
         std::vector<std::vector<std::string>>{{"http", "0", "/"},
                                               {"http", "65536", "/"},
                                               {"http", "80x", "/"},
                                               {"http", "80", "healthz"},
                                               {"http", "80"},
                                               {"nosuch"},
                                               {}}) {
        EXPECT_EQ(probe_status(words), 2) << "a bad command line";
    }
}

// The backend probe makes the gateway's own exchange: an empty value and its zero byte, then
// at least one byte back.
TEST(Probe, BackendPassesWhenItAnswersTheGatewaysExchange)
{
    {
        gwtest::ScriptedPeer peer(gwtest::replying("no link name given\n"));
        EXPECT_EQ(probe_status({"backend"}), 0);
        const gwtest::PeerRecord record = peer.finish();
        EXPECT_EQ(record.received, std::string(1, '\0'));
        EXPECT_TRUE(record.saw_eof);
    }
    {
        gwtest::ScriptedPeer peer(gwtest::acting(gwtest::Behaviour::close_without_reply));
        EXPECT_EQ(probe_status({"backend"}), 1) << "a backend that closes without a word";
    }
    EXPECT_EQ(probe_status({"backend"}), 1) << "nothing listening";
}

// Only a pong is an answer: the responder's own, or a stand-in's; a socket of some other service,
// another page, or one that closes or cuts it short fails the probe.
TEST(Probe, FastcgiPassesWhenTheResponderAnswersAPing)
{
    Folder folder;
    const std::string path = folder.at("fcgi.sock");
    EXPECT_EQ(probe_status({"fastcgi", path}), 1) << "no socket yet";
    {
        Launched launched(path);
        close(connect_when_listening(path));
        EXPECT_EQ(probe_status({"fastcgi", path}), 0);
    }
    const std::string pong = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\npong";
    struct Case {
        const char *name;
        std::string answer;
        int status;
    };
    for (const Case &c : std::vector<Case>{
             {"a pong", fcgi::record(fcgi::STDOUT, 1, pong) + fcgi::record(fcgi::STDOUT, 1, ""), 0},
             {"FCGI_GET_VALUES_RESULT", fcgi::record(fcgi::GET_VALUES_RESULT, 0, ""), 1},
             {"another page", fcgi::record(fcgi::STDOUT, 1, gwtest::e405()), 1},
             {"another request's pong", fcgi::record(fcgi::STDOUT, 2, pong), 1},
             {"version 2", fcgi::record(fcgi::STDOUT, 1, pong, 0, 2), 1},
             {"a pong cut short", fcgi::record(fcgi::STDOUT, 1, pong).substr(0, 20), 1},
             {"HTTP", "HTTP/1.1 400 Bad Request\r\n\r\npong", 1},
         }) {
        const std::string other = folder.at("other.sock");
        StandIn stand_in(c.answer, other);
        EXPECT_EQ(probe_status({"fastcgi", other}), c.status) << c.name;
        unlink(other.c_str());
    }
}

} // namespace
