// The tests' parallel peer: a stand-in for the backend, where the build's gateway connects, that
// serves many connections at once and answers each by its value, so that a responder's
// concurrency and any mix-up of answers show.
#pragma once

#include "peer_thread.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace gwtest
{

// A stand-in for the backend that serves many connections at once, for the responder's
// concurrency: each request is read to its end and answered `delay` later with "echo:" and its
// payload (without its zero byte; past 64 bytes its first 16 and its size), so that an answer
// given to the wrong request shows. A payload that starts with "hang" is never answered: the
// connection is held until the peer stops, which then probes whether the gateway closed it. A
// short payload that starts with "long" is answered with as much as the gateway takes, padded
// with dots.
class ParallelPeer
{
  public:
    static constexpr std::size_t LONG_ANSWER = 8192;
    explicit ParallelPeer(std::chrono::milliseconds delay);
    ParallelPeer(const ParallelPeer &) = delete;
    ParallelPeer &operator=(const ParallelPeer &) = delete;

    int accepted() const
    {
        return accepted_.load();
    }
    // Connections whose request was read to its end and that are now held ("hang").
    int holding() const
    {
        return holding_.load();
    }
    // Connections accepted and not yet answered (held ones stay counted until the peer stops).
    int open_now() const
    {
        return open_now_.load();
    }
    struct Record {
        std::vector<std::string> payloads; // one a connection, in the order their ends came
        int most_at_once = 0;              // connections open at the same moment, at most
        int held_closed = 0;               // held connections that the gateway had closed
    };
    // Stops serving, joins the thread and returns the record.
    Record finish();

    // The answer the peer gives to `payload`.
    static std::string answer_to(const std::string &payload);

  private:
    void serve();

    std::chrono::milliseconds delay_;
    Record record_;
    std::atomic<int> accepted_{0};
    std::atomic<int> holding_{0};
    std::atomic<int> open_now_{0};
    PeerThread frame_; // last: its thread stops before the members it uses go
};

} // namespace gwtest
