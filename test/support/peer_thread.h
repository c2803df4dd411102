// A backend stand-in's frame: the listening socket where the build's gateway connects, the pipe
// that asks the stand-in's thread to stop, and the thread. Owns their lifetimes; the stand-in
// decides what its thread does with them.
#pragma once

#include <functional>
#include <thread>

namespace gwtest
{

class PeerThread
{
  public:
    // Listens (non-blocking) on the build's backend address and port; throws when it cannot.
    explicit PeerThread(int backlog);
    ~PeerThread();
    PeerThread(const PeerThread &) = delete;
    PeerThread &operator=(const PeerThread &) = delete;

    void start(std::function<void()> serve);
    // Asks the thread to stop, joins it and closes the listener; a second call does nothing.
    void stop();

    int listener() const
    {
        return listener_;
    }
    // Readable once a stop was asked for.
    int stop_fd() const
    {
        return stop_pipe_[0];
    }

  private:
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace gwtest
