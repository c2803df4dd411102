// The body budget's queue as the responder runs it: a form that fits is served past a body
// that waits for room, the waiting body is served once room comes back, a request that waits
// for room holds no backend connection meanwhile, and a body sent holds no room.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fcgi = gwtest::fcgi;
using fcgi::Until;
using gwtest::at_once;
using gwtest::echoed;
using gwtest::expect_answer;
using gwtest::launched;
using gwtest::page;
using gwtest::ParallelPeer;
using gwtest::post_request;
using gwtest::send_value;
using gwtest::whole;
using gwtest::within;
using std::chrono::milliseconds;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

// How long a body of many MiB may take.
milliseconds large()
{
    return launched() ? milliseconds(300000) : milliseconds(60000);
}

// A value of `size` bytes beginning with `lead`, the rest a letter.
std::string value_of(const std::string &lead, std::size_t size, char fill)
{
    return lead + std::string(size - lead.size(), fill);
}

// Bodies whose last byte never comes, `count` of `size` bytes each (their body buffers held
// until their connections close); true once each has connected to the backend, which it does
// once it has its room.
bool hold_bodies(fcgi::Responder &responder, ParallelPeer &peer, int count, std::size_t size,
                 std::vector<std::unique_ptr<fcgi::Connection>> *held)
{
    for (int i = 0; i < count; ++i) {
        const fcgi::Request request = post_request(size);
        const std::string body = "v=" + value_of("held" + std::to_string(i), size - 2, 'h');
        held->push_back(std::make_unique<fcgi::Connection>(responder.connect_fd()));
        held->back()->exchange(fcgi::request_head(request) +
                                   fcgi::stream(fcgi::STDIN, 1,
                                                std::string_view(body).substr(0, size - 1), 0, 0,
                                                false),
                               Until::sent, 1, large());
    }
    return within(large(), [&] { return peer.open_now() == count; });
}

// A request whose head has been sent on `c`, its body to follow: the answer to FCGI_GET_VALUES
// sent behind the head shows that the responder took the head, and so the request's place in
// the budget's queue, before its body comes.
bool send_head(fcgi::Connection &c, const fcgi::Request &request)
{
    const fcgi::Reply values =
        c.exchange(fcgi::request_head(request) +
                       fcgi::record(fcgi::GET_VALUES, 0, fcgi::pair("FCGI_MPXS_CONNS", "")),
                   Until::record, 0, at_once());
    return !values.records.empty();
}

// Three quarters of the budget held, a body larger than the quarter that is free waits for
// room; forms that fit beside it are answered meanwhile. Room given back while it still does
// not fit is kept for it: a later body that would fit in that room waits behind it, and holds
// no backend connection. Once the held bodies go the large one is served, then the later one.
TEST(Budget, AFormThatFitsPassesABodyThatWaits)
{
    const std::size_t cap = gwtest::body_memory_cap();
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    std::vector<std::unique_ptr<fcgi::Connection>> held;
    // Each body costs its length and one byte.
    ASSERT_TRUE(hold_bodies(responder, peer, 3, cap / 4 - 8, &held))
        << "the held bodies did not reach the backend";

    const std::string big = value_of("big", cap / 8 * 5, 'b');
    const fcgi::Request big_request = post_request(big.size() + 2);
    fcgi::Connection big_connection(responder.connect_fd());
    EXPECT_TRUE(send_head(big_connection, big_request))
        << "FCGI_GET_VALUES behind the large request's head was not answered";
    fcgi::Reply big_reply;
    std::thread big_upload([&] {
        big_reply = big_connection.exchange(fcgi::request_body(big_request, "v=" + big),
                                            Until::close, 1, large());
    });

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("small form " + std::to_string(i));
        const std::string small = "form-" + std::to_string(i) + "!!"; // a form of 10 bytes
        fcgi::Connection c(responder.connect_fd());
        expect_answer(c.exchange(whole(post_request(small.size() + 2), "v=" + small), Until::close,
                                 1, at_once()),
                      echoed(small));
    }

    // A quarter comes back: half is free, short of the large body, and a body of three eighths
    // that would fit there comes next.
    held.erase(held.begin());
    // The backend's connections now: the held ones (the one given up closed).
    ASSERT_TRUE(within(large(), [&] { return peer.open_now() == 2; }))
        << "the request given up kept its backend connection";
    const int open_before = peer.open_now();
    const std::string later = value_of("hang-later", cap / 8 * 3 - 2, 'l');
    const fcgi::Request later_request = post_request(later.size() + 2);
    fcgi::Connection later_connection(responder.connect_fd());
    EXPECT_TRUE(send_head(later_connection, later_request))
        << "FCGI_GET_VALUES behind the later request's head was not answered";
    std::thread later_upload([&] {
        later_connection.exchange(fcgi::request_body(later_request, "v=" + later), Until::sent, 1,
                                  large());
    });
    // A form through the backend after it: once it is answered, the backend has accepted
    // every connection made before its own.
    fcgi::Connection probe(responder.connect_fd());
    expect_answer(probe.exchange(whole(post_request(10), "v=probe!!"), Until::close, 1, at_once()),
                  echoed("probe!!"));
    EXPECT_EQ(peer.open_now(), open_before)
        << "a body took the room kept for the one that waited first, or connected while waiting";

    // The server gives the other held requests up: the large body goes, then the later one.
    held.clear();
    big_upload.join();
    expect_answer(big_reply, echoed(big));
    EXPECT_TRUE(within(large(), [&] { return peer.holding() == 1; }))
        << "the later body never reached the backend";
    later_upload.join();
    later_connection.close();
    gwtest::expect_clean_stop(responder);
    const ParallelPeer::Record record = peer.finish();
    EXPECT_EQ(record.held_closed, 1);
}

// A body's room goes back once its send to the backend is over: a backend that reads a body
// and never answers keeps no room from the next one, which is answered while the first still
// waits for its reply.
TEST(Budget, ABodySentHoldsNoRoom)
{
    const std::size_t size = gwtest::body_memory_cap() / 2 + 1;
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    std::unique_ptr<fcgi::Connection> hung = send_value(responder, value_of("hang", size - 2, 'h'));
    ASSERT_TRUE(within(large(), [&] { return peer.holding() == 1; }))
        << "the first body never reached the backend";
    const std::string next = value_of("next", size - 2, 'n');
    fcgi::Connection c(responder.connect_fd());
    expect_answer(c.exchange(whole(post_request(size), "v=" + next), Until::close, 1, large()),
                  echoed(next));
    hung.reset();
    gwtest::expect_clean_stop(responder);
    EXPECT_EQ(peer.finish().held_closed, 1);
}

// With the budget all but full, forms that do not fit wait for room without a backend
// connection of their own (the backend's count of connections stays that of the held bodies);
// once room comes back each connects, sends and is answered.
TEST(Budget, RequestsWaitingForRoomHoldNoBackendConnection)
{
    const std::size_t cap = gwtest::body_memory_cap();
    const int count = 20;
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    std::vector<std::unique_ptr<fcgi::Connection>> held;
    // Two bodies leave 10 bytes free: a body of 100 bytes waits, one of 6 fits.
    ASSERT_TRUE(hold_bodies(responder, peer, 2, cap / 2 - 6, &held))
        << "the held bodies did not reach the backend";
    std::vector<std::unique_ptr<fcgi::Connection>> forms;
    std::vector<std::string> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(value_of("wait-" + std::to_string(i) + "-", 98, 'w'));
        forms.push_back(send_value(responder, values.back()));
    }
    // A form that fits, sent after them: once it is answered, the responder has taken every
    // waiting form's request, and the backend has accepted every connection made before it.
    fcgi::Connection probe(responder.connect_fd());
    expect_answer(probe.exchange(whole(post_request(6), "v=1234"), Until::close, 1, at_once()),
                  echoed("1234"));
    EXPECT_EQ(peer.open_now(), 2) << "requests waiting for room opened backend connections";

    held.clear();
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("waiting form " + std::to_string(i));
        expect_answer(forms[static_cast<std::size_t>(i)]->exchange("", Until::close, 1, large()),
                      echoed(values[static_cast<std::size_t>(i)]));
    }
    gwtest::expect_clean_stop(responder);
    const ParallelPeer::Record record = peer.finish();
    EXPECT_EQ(record.payloads.size(), static_cast<std::size_t>(count + 3));
}

// A body whose STDIN ends, with none of it sent, while it waits for room is not waited for once
// room comes: it is sent as what arrived, its length of zero bytes, and answered.
TEST(Budget, AnInputEndedWhileWaitingForRoomIsNotWaitedFor)
{
    const std::size_t cap = gwtest::body_memory_cap();
    const std::size_t length = 100;
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    std::vector<std::unique_ptr<fcgi::Connection>> held;
    // Two bodies leave 10 bytes free: a body of 100 bytes waits.
    ASSERT_TRUE(hold_bodies(responder, peer, 2, cap / 2 - 6, &held))
        << "the held bodies did not reach the backend";
    const fcgi::Request request = post_request(length);
    fcgi::Connection c(responder.connect_fd());
    // The answer to FCGI_GET_VALUES behind the empty STDIN record shows that the responder took
    // the end of the input while the body waited.
    const fcgi::Reply values =
        c.exchange(fcgi::request_head(request) + fcgi::request_body(request, "") +
                       fcgi::record(fcgi::GET_VALUES, 0, fcgi::pair("FCGI_MPXS_CONNS", "")),
                   Until::record, 0, at_once());
    ASSERT_FALSE(values.records.empty()) << "FCGI_GET_VALUES behind the input's end unanswered";
    EXPECT_EQ(peer.open_now(), 2) << "the waiting request connected before its room";

    held.clear();
    expect_answer(c.exchange("", Until::close, 1, large()), echoed(""));
    gwtest::expect_clean_stop(responder);
    const ParallelPeer::Record record = peer.finish();
    EXPECT_EQ(std::count(record.payloads.begin(), record.payloads.end(), std::string(length, '\0')),
              1);
}

} // namespace
