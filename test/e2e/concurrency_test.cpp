// The responder serving many requests at once: a request that waits on its backend or its body
// holds up no other, the body buffers stay within their budget, connections come from the
// descriptor limit, and a stop finishes every request in hand.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fcgi = gwtest::fcgi;
using fcgi::Until;
using gwtest::echoed;
using gwtest::expect_answer;
using gwtest::expect_clean_stop;
using gwtest::expect_no_spin;
using gwtest::launched;
using gwtest::page;
using gwtest::ParallelPeer;
using gwtest::post_request;
using gwtest::send_value;
using gwtest::whole;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

// The rest of the answer on a connection whose request was sent.
fcgi::Reply answer_of(fcgi::Connection &c)
{
    return c.exchange("", Until::end_request);
}

TEST(Concurrency, AHungBackendHoldsUpOnlyItsOwnRequest)
{
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    // The first request's backend never answers; it keeps its connection waiting.
    auto hung = send_value(responder, "hang");
    auto waits_on_backend = [&peer] { return peer.holding() == 1; };
    for (int i = 0; i < 500 && !waits_on_backend(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(waits_on_backend()) << "the backend never got the first request";
    // Others, on new connections and on a kept one, are served meanwhile.
    for (int i = 0; i < 5; ++i) {
        auto c = send_value(responder, "next" + std::to_string(i));
        expect_answer(answer_of(*c), echoed("next" + std::to_string(i)));
    }
    auto kept = send_value(responder, "kept", true);
    expect_answer(answer_of(*kept), echoed("kept"));
    const std::string body = "v=again";
    expect_answer(
        kept->exchange(whole(post_request(body.size(), 2, true), body), Until::end_request, 2),
        echoed("again"));
    // The server gives the hung one up: its backend connection is closed with it.
    hung->close();
    expect_answer(answer_of(*send_value(responder, "after")), echoed("after"));
    const ParallelPeer::Record record = peer.finish();
    EXPECT_EQ(record.held_closed, 1) << "the hung request's backend connection was left open";
    expect_clean_stop(responder);
}

TEST(Concurrency, FiveHundredRequestsAtOnce)
{
    const int count = 500;
    const milliseconds delay(200);
    ParallelPeer peer(delay);
    fcgi::Responder responder = gwtest::start_responder(gateway());
    const auto started = Clock::now();
    std::vector<std::unique_ptr<fcgi::Connection>> connections;
    connections.reserve(count);
    for (int i = 0; i < count; ++i)
        connections.push_back(send_value(responder, "request-" + std::to_string(i)));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        expect_answer(answer_of(*connections[static_cast<std::size_t>(i)]),
                      echoed("request-" + std::to_string(i)));
        if (testing::Test::HasFailure())
            break;
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    const ParallelPeer::Record record = peer.finish();
    std::printf("%d requests against a backend that answers after %lld ms: %lld ms in all, "
                "%d backend connections open at once\n",
                count, static_cast<long long>(delay.count()),
                static_cast<long long>(elapsed.count()), record.most_at_once);
    EXPECT_EQ(record.payloads.size(), static_cast<std::size_t>(count));
    // One at a time, the peer would never see two; all at once, it holds all of them.
    if (!launched()) {
        EXPECT_EQ(record.most_at_once, count);
    }
    EXPECT_GT(record.most_at_once, 1);
    expect_clean_stop(responder);
}

// A request given up by the server (an abort, with or without FCGI_KEEP_CONN, or a close) ends
// alone: its backend connection closes, and every other request in flight is answered exactly.
TEST(Concurrency, AbortAndCloseTouchOnlyTheirOwnRequest)
{
    enum class End { abort_keep, abort, close };
    const std::vector<End> ends = {End::abort_keep, End::abort, End::close};
    ParallelPeer peer(milliseconds(300));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    std::vector<std::unique_ptr<fcgi::Connection>> others;
    for (int i = 0; i < 10; ++i)
        others.push_back(send_value(responder, "other-" + std::to_string(i)));
    std::vector<std::unique_ptr<fcgi::Connection>> given_up;
    for (const End end : ends)
        given_up.push_back(send_value(responder, "hang", end == End::abort_keep));
    for (int i = 0; i < 500 && peer.holding() < 3; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(peer.holding(), 3) << "the given-up requests did not reach the backend";
    for (std::size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE("given up " + std::to_string(i));
        fcgi::Connection &c = *given_up[i];
        if (ends[i] == End::close) {
            c.close();
            continue;
        }
        const fcgi::Reply r = c.exchange(fcgi::abort_request(1), Until::end_request);
        EXPECT_TRUE(r.ended) << "no END_REQUEST after the abort";
        EXPECT_EQ(r.out, "") << "an aborted request got a page";
        // Without FCGI_KEEP_CONN the connection ends with the request; with it, it serves on.
        if (ends[i] == End::abort) {
            EXPECT_TRUE(c.exchange("", Until::close, 1, milliseconds(2000)).closed)
                << "the connection of a request aborted without FCGI_KEEP_CONN stays open";
        } else {
            const std::string body = "v=kept-after-abort";
            expect_answer(c.exchange(whole(post_request(body.size(), 2), body), Until::close, 2),
                          echoed("kept-after-abort"));
        }
    }
    for (std::size_t i = 0; i < others.size(); ++i)
        expect_answer(answer_of(*others[i]), echoed("other-" + std::to_string(i)));
    const ParallelPeer::Record record = peer.finish();
    EXPECT_EQ(record.held_closed, 3) << "a given-up request's backend connection was left open";
    expect_clean_stop(responder);
}

// A backend whose accept queue is full drops the connect's SYN, so the connect stays under way
// for minutes; the request's body is taken meanwhile and an abort behind it is seen at once.
TEST(Concurrency, AbortWhileTheBackendConnectIsPending)
{
    const int listener = gwtest::listen_tcp(gwtest::backend_address(), gwtest::backend_port(), 0);
    ASSERT_NE(listener, -1);
    // The first fills the queue of one; the second's SYN is dropped already.
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i)
        fillers.push_back(
            gwtest::connect_tcp(gwtest::backend_address(), gwtest::backend_port(), false));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "with FCGI_KEEP_CONN" : "without FCGI_KEEP_CONN");
        fcgi::Connection c(responder.connect_fd());
        const fcgi::Request request = post_request(5, 1, keep);
        std::vector<fcgi::Piece> pieces(2);
        pieces[0].bytes = whole(request, "v=abc");
        pieces[1].pause = milliseconds(100);
        pieces[1].bytes = fcgi::abort_request(1);
        const auto started = Clock::now();
        const fcgi::Reply r = c.exchange(pieces, Until::end_request, 1, milliseconds(5000));
        EXPECT_TRUE(r.ended) << "no END_REQUEST after the abort";
        EXPECT_EQ(r.out, "");
        EXPECT_LT(Clock::now() - started, milliseconds(5000));
    }
    expect_clean_stop(responder);
    for (const int fd : fillers)
        close(fd);
    close(listener);
}

// Replies whose answers wait for a server that does not read stay in the backend's sockets: a
// reply is received only as its answer is framed, so the responder's memory does not grow with
// the answers it holds (8 KiB each, received at once, would be about 4.7 MiB here). Every answer
// still comes once the server reads.
TEST(Memory, AnswersHeldForAServerThatDoesNotReadHoldNoReplies)
{
    const int count = 600;
    ParallelPeer peer(milliseconds(200));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    const long rss_start = fcgi::resident_kib(responder.pid());
    const int fd = responder.connect_fd();
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::string requests;
    for (int i = 1; i <= count; ++i) {
        const std::string value = "long-" + std::to_string(i);
        requests += whole(post_request(value.size() + 2, static_cast<std::uint16_t>(i), true),
                          "v=" + value);
    }
    ASSERT_TRUE(gwtest::write_all(fd, requests));
    ASSERT_TRUE(gwtest::within(milliseconds(launched() ? 120000 : 20000), [&] {
        return peer.accepted() == count && peer.open_now() == 0;
    })) << "the backend did not answer every request";
    // A request through the backend after them: once it is answered, the responder has seen
    // every earlier reply come.
    fcgi::Connection probe(responder.connect_fd());
    expect_answer(probe.exchange(whole(post_request(7), "v=probe"), Until::close, 1,
                                 milliseconds(launched() ? 60000 : 10000)),
                  echoed("probe"));
    const long rss_held = fcgi::resident_kib(responder.pid());
    std::printf("resident KiB: %ld at the start, %ld with %d answers held\n", rss_start, rss_held,
                count);
    // A sanitizer's or valgrind's own memory is no measure of the responder's.
    if (!launched()) {
        EXPECT_LE(rss_held, rss_start + 2048) << "KiB resident with the answers held";
    }

    std::string bytes;
    int ended = 0;
    char buffer[65536];
    while (ended < count) {
        const ssize_t r = read(fd, buffer, sizeof buffer);
        ASSERT_GT(r, 0) << "the connection ended after " << ended << " answers";
        bytes.append(buffer, static_cast<std::size_t>(r));
        fcgi::Parsed parsed = fcgi::parse_records(bytes);
        for (const fcgi::Record &record : parsed.records)
            ended += record.type == fcgi::END_REQUEST ? 1 : 0;
        bytes = parsed.rest;
    }
    close(fd);
    expect_clean_stop(responder);
}

// Bodies that pass the budget together wait, their input unread, and are all served; a body
// larger than the whole budget gets the 500 of a refused buffer once it has been read; the
// responder's peak memory stays within the budget and a fixed overhead.
TEST(Memory, BodiesShareABoundedBudget)
{
    const std::size_t cap = gwtest::body_memory_cap();
    const std::size_t each = cap / 3 - 16; // three fit at once, the others wait
    const int count = 6;
    ParallelPeer peer(milliseconds(50));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    const long rss_start = fcgi::resident_kib(responder.pid());
    std::vector<fcgi::Reply> replies(count);
    std::vector<std::string> values(count);
    std::vector<std::thread> uploads;
    for (int i = 0; i < count; ++i) {
        values[static_cast<std::size_t>(i)] =
            std::to_string(i) + std::string(each - 3, static_cast<char>('a' + i));
        uploads.emplace_back([&, i] {
            const std::string &value = values[static_cast<std::size_t>(i)];
            fcgi::Connection c(responder.connect_fd());
            replies[static_cast<std::size_t>(i)] =
                c.exchange(whole(post_request(value.size() + 2), "v=" + value), Until::close, 1,
                           milliseconds(launched() ? 300000 : 60000));
        });
    }
    for (std::thread &upload : uploads)
        upload.join();
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("body " + std::to_string(i));
        expect_answer(replies[static_cast<std::size_t>(i)],
                      echoed(values[static_cast<std::size_t>(i)]));
    }
    // A body of the whole budget, alone, is served; one byte more is refused once it has been
    // consumed, before any backend connection is opened for it.
    const std::string whole_budget(cap - 2, 'w');
    fcgi::Connection full(responder.connect_fd());
    expect_answer(full.exchange(whole(post_request(cap), "v=" + whole_budget), Until::close, 1,
                                milliseconds(launched() ? 300000 : 60000)),
                  echoed(whole_budget));
    fcgi::Connection big(responder.connect_fd());
    const std::string huge(cap + 1, 'h');
    expect_answer(big.exchange(whole(post_request(huge.size()), huge), Until::close, 1,
                               milliseconds(launched() ? 300000 : 60000)),
                  gwtest::e500(), 1);
    const long peak = fcgi::peak_resident_kib(responder.pid());
    const long rss_end = fcgi::resident_kib(responder.pid());
    std::printf("budget %zu KiB; responder peak %ld KiB, at start %ld KiB, at the end %ld KiB\n",
                cap / 1024, peak, rss_start, rss_end);
    if (!launched()) {
        EXPECT_LE(peak, static_cast<long>(cap / 1024) + 8 * 1024) << "KiB past the budget";
        // Large bodies do not stay resident once they are freed.
        EXPECT_LE(rss_end, rss_start + 2048) << "KiB left resident";
    }
    const ParallelPeer::Record record = peer.finish();
    EXPECT_EQ(record.payloads.size(), static_cast<std::size_t>(count + 1));
    expect_clean_stop(responder);
}

// While a request waits for room in the budget, its connection's input is held; an
// FCGI_ABORT_REQUEST behind it is still seen and ends the request, and the connection goes on.
TEST(Memory, AnAbortIsSeenWhileItsRequestWaitsForRoom)
{
    // Four bodies of a quarter of the budget each, held by a backend that never answers.
    const std::size_t cap = gwtest::body_memory_cap();
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    std::vector<std::unique_ptr<fcgi::Connection>> hung;
    for (int i = 0; i < 4; ++i) {
        const std::string tag = "hang-" + std::to_string(i);
        hung.push_back(send_value(responder, tag + std::string(cap / 4 - 2 - tag.size(), 'h')));
    }
    for (int i = 0; i < 1000 && peer.holding() < 4; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(peer.holding(), 4) << "the large bodies did not all reach the backend";
    // Forms that must wait for room, their bodies begun, then given up by the server: the abort
    // right behind the held point, or behind more of the body than one read takes.
    fcgi::Connection waiting(responder.connect_fd());
    std::uint16_t id = 1;
    for (const std::size_t behind : {std::size_t{0}, std::size_t{96} << 10}) {
        SCOPED_TRACE("the abort " + std::to_string(behind) + " bytes behind");
        const fcgi::Request form = post_request(behind + 10, id, true);
        const fcgi::Reply aborted = waiting.exchange(
            fcgi::request_head(form) +
                fcgi::stream(fcgi::STDIN, id, "v=ab" + std::string(behind, 'x'), 32768, 0, false) +
                fcgi::abort_request(id),
            Until::end_request, id, milliseconds(5000));
        EXPECT_TRUE(aborted.ended) << "the abort was not seen while the budget is full";
        EXPECT_EQ(aborted.app_status, 1U);
        EXPECT_EQ(aborted.out, "");
        ++id;
    }
    // Its connection goes on: the next request waits for room, and is served once there is.
    const fcgi::Request next = post_request(6, id, true);
    waiting.exchange(whole(next, "v=next"), Until::sent);
    hung.clear();
    expect_answer(waiting.exchange("", Until::end_request, id), echoed("next"));
    waiting.close();
    expect_clean_stop(responder);
}

// SIGTERM and SIGINT stop the responder accepting; every request in hand is still answered,
// and the process then ends with status 0.
TEST(Signals, StopFinishesEveryRequestInHand)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        const int count = 100;
        ParallelPeer peer(milliseconds(300));
        fcgi::Responder responder = gwtest::start_responder(gateway());
        std::vector<std::unique_ptr<fcgi::Connection>> connections;
        for (int i = 0; i < count; ++i)
            connections.push_back(send_value(responder, "in-hand-" + std::to_string(i), true));
        // One more has only begun: its parameters are still coming when the signal arrives.
        fcgi::Connection begun(responder.connect_fd());
        const fcgi::Request late = post_request(6);
        const std::string head = fcgi::request_head(late);
        begun.exchange(head.substr(0, head.size() - 9), Until::sent);
        for (int i = 0; i < 500 && peer.accepted() < count; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(peer.accepted(), count);
        ASSERT_EQ(kill(responder.pid(), signal), 0);
        expect_answer(
            begun.exchange(head.substr(head.size() - 9) + fcgi::request_body(late, "v=late"),
                           Until::close),
            echoed("late"));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            const fcgi::Reply r =
                connections[static_cast<std::size_t>(i)]->exchange("", Until::close);
            expect_answer(r, echoed("in-hand-" + std::to_string(i)));
            EXPECT_TRUE(r.closed) << "a kept connection stayed open after the stop";
        }
        const fcgi::Responder::Ended ended = responder.stop();
        EXPECT_FALSE(ended.killed) << "the responder did not end once its requests were answered";
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.exit_status, 0);
    }
}

// A body that trickles in, a backend that never answers, and a connection that floods
// FCGI_GET_VALUES without reading the answers each hold only themselves: other requests are
// served meanwhile, the process does not spin, and a stop is not held up by the flood.
TEST(Isolation, SlowPeersHoldOnlyThemselves)
{
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    // The trickle: a request whose body comes a byte at a time, 50 ms apart.
    fcgi::Connection trickle(responder.connect_fd());
    const std::string body = "v=" + std::string(30, 't');
    const fcgi::Request request = post_request(body.size());
    trickle.exchange(fcgi::request_head(request), Until::sent);
    std::thread trickling([&] {
        std::vector<fcgi::Piece> bytes;
        for (const char byte : fcgi::request_body(request, body)) {
            fcgi::Piece piece;
            piece.bytes = std::string(1, byte);
            piece.pause = milliseconds(50);
            bytes.push_back(piece);
        }
        gwtest::expect_answer(trickle.exchange(bytes, Until::close, 1, milliseconds(30000)),
                              echoed(body.substr(2)));
    });
    // The hung backend.
    auto hung = send_value(responder, "hang-isolated");
    // The flood: GET_VALUES records until the socket takes no more, answers never read.
    fcgi::Connection flood(responder.connect_fd());
    std::string values;
    for (int i = 0; i < 4096; ++i)
        values += fcgi::record(fcgi::GET_VALUES, 0, fcgi::pair("FCGI_MAX_CONNS", ""));
    long flooded = 0;
    for (int round = 0; round < 2000; ++round) {
        const ssize_t n =
            send(flood.fd(), values.data(), values.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            // Full: wait a moment for the responder to read more, once, then stop.
            std::this_thread::sleep_for(milliseconds(100));
            if (send(flood.fd(), values.data(), values.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0)
                break;
            continue;
        }
        flooded += n;
    }
    std::printf("the flood sent %ld bytes before the responder stopped reading it\n", flooded);
    // More idle kept connections than a table of fixed size ever held.
    std::vector<std::unique_ptr<fcgi::Connection>> kept;
    for (int i = 0; i < 100; ++i) {
        kept.push_back(send_value(responder, "kept-" + std::to_string(i), true));
        expect_answer(answer_of(*kept.back()), echoed("kept-" + std::to_string(i)));
    }
    // Meanwhile every other request is served, one after another.
    for (int i = 0; i < 200; ++i) {
        auto c = send_value(responder, "plain-" + std::to_string(i));
        expect_answer(answer_of(*c), echoed("plain-" + std::to_string(i)));
        if (testing::Test::HasFailure())
            break;
    }
    expect_no_spin(responder.pid(), "with a flood, a trickle, a hung backend and 100 idle "
                                    "connections parked");
    trickling.join();
    hung->close();
    // The flood has no request in hand: a stop closes it and ends the process.
    expect_clean_stop(responder);
    EXPECT_EQ(peer.finish().held_closed, 1);
}

// The connection table follows the descriptor limit, which the responder raises to its hard
// limit: two descriptors a request. When the table is full the responder stops accepting (new
// connections wait in the backlog, the loop does not spin) and takes them once one closes.
TEST(Limits, ConnectionsFollowTheDescriptorLimit)
{
    struct Row {
        const char *name;
        rlim_t soft;
        rlim_t hard;
    };
    const std::vector<Row> rows = {
        {"low", 48, 48},
        {"soft limit raised to the hard one", 48, 4096},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ParallelPeer peer(milliseconds(0));
        const std::string limit =
            "--nofile=" + std::to_string(row.soft) + ":" + std::to_string(row.hard);
        fcgi::Responder responder(std::vector<std::string>{"prlimit", limit, gateway()});
        fcgi::Connection asker(responder.connect_fd());
        const fcgi::Reply values = asker.exchange(
            fcgi::record(fcgi::GET_VALUES, 0, fcgi::pair("FCGI_MAX_CONNS", "")), Until::record, 0);
        ASSERT_EQ(values.records.size(), 1U);
        fcgi::Pairs got;
        ASSERT_TRUE(fcgi::parse_pairs(values.records[0].content, &got));
        ASSERT_EQ(got.size(), 1U);
        const long most = std::atol(got[0].second.c_str());
        // Half the hard limit, less the process's own few.
        EXPECT_LE(most, static_cast<long>(row.hard / 2));
        EXPECT_GE(most, static_cast<long>(row.hard / 2) - 8);
        if (row.hard >= 2048 + 16) {
            EXPECT_GE(most, 1024);
        }
        if (row.hard > 64)
            continue;
        // Fill the table (the asker holds one place), then one more waits.
        std::vector<std::unique_ptr<fcgi::Connection>> held;
        for (long i = 1; i < most; ++i) {
            held.push_back(send_value(responder, "held-" + std::to_string(i), true));
            expect_answer(answer_of(*held.back()), echoed("held-" + std::to_string(i)));
        }
        auto waiting = send_value(responder, "waiting");
        expect_no_spin(responder.pid(), "with its table full and a connection in the backlog");
        asker.close();
        expect_answer(answer_of(*waiting), echoed("waiting"));
        held.clear();
        expect_clean_stop(responder);
    }
}

} // namespace
