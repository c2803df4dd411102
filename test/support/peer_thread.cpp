// The listener, stop pipe and thread that every backend stand-in of the tests runs on.
#include "peer_thread.h"

#include "build_config.h"
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace gwtest
{

PeerThread::PeerThread(int backlog)
{
    listener_ = listen_tcp(BACKEND_ADDRESS, BACKEND_PORT, backlog);
    if (listener_ == -1)
        throw std::runtime_error(std::string("cannot listen on the backend's ") + BACKEND_ADDRESS +
                                 " port " + std::to_string(BACKEND_PORT) + ": " +
                                 std::strerror(errno));
    set_nonblocking(listener_);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        close(listener_);
        throw std::runtime_error("pipe2 failed");
    }
}

PeerThread::~PeerThread()
{
    stop();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

void PeerThread::start(std::function<void()> serve)
{
    thread_ = std::thread(std::move(serve));
}

void PeerThread::stop()
{
    if (thread_.joinable()) {
        const char stop = 's';
        (void)!write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    if (listener_ != -1)
        close(listener_);
    listener_ = -1;
}

} // namespace gwtest
