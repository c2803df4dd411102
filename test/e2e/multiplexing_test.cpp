// Requests multiplexed on one FastCGI connection: records of several ids interleaved and cut
// anywhere, each answered by its id; an abort and a close among them; the table's bound; and a
// connection that does not read while others are served.
#include "harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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
using gwtest::expect_clean_stop;
using gwtest::page;
using gwtest::ParallelPeer;
using gwtest::post_request;
using gwtest::whole;
using gwtest::within;
using std::chrono::milliseconds;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

// What came back for one request id, from the records of a connection in their order.
struct Answer {
    std::string out;
    bool out_ended = false;
    bool ended = false;
    std::uint32_t app_status = 0;
    std::uint8_t protocol_status = 0;
    std::string problems; // records out of order
};

std::map<std::uint16_t, Answer> answers_by_id(const std::vector<fcgi::Record> &records)
{
    std::map<std::uint16_t, Answer> answers;
    for (const fcgi::Record &r : records) {
        Answer &a = answers[r.id];
        if (a.ended)
            a.problems += "a record after END_REQUEST; ";
        if (r.type == fcgi::STDOUT && r.content.empty()) {
            a.out_ended = true;
        } else if (r.type == fcgi::STDOUT) {
            if (a.out_ended)
                a.problems += "STDOUT after its end; ";
            a.out += r.content;
        } else if (r.type == fcgi::END_REQUEST && r.content.size() == 8) {
            a.ended = true;
            a.app_status = (std::uint32_t{static_cast<unsigned char>(r.content[0])} << 24) |
                           (std::uint32_t{static_cast<unsigned char>(r.content[1])} << 16) |
                           (std::uint32_t{static_cast<unsigned char>(r.content[2])} << 8) |
                           static_cast<unsigned char>(r.content[3]);
            a.protocol_status = static_cast<std::uint8_t>(r.content[4]);
        }
    }
    return answers;
}

// Reads on c until every id has its END_REQUEST (or the connection closes or a deadline
// passes), after sending `pieces`; returns every record read.
std::vector<fcgi::Record> collect(fcgi::Connection &c, const std::vector<fcgi::Piece> &pieces,
                                  const std::vector<std::uint16_t> &ids,
                                  milliseconds limit = milliseconds(0))
{
    std::vector<fcgi::Record> all;
    std::vector<fcgi::Piece> to_send = pieces;
    for (;;) {
        const std::map<std::uint16_t, Answer> seen = answers_by_id(all);
        const auto open = std::find_if(ids.begin(), ids.end(), [&](std::uint16_t id) {
            const auto it = seen.find(id);
            return it == seen.end() || !it->second.ended;
        });
        if (open == ids.end())
            return all;
        const fcgi::Reply r = c.exchange(to_send, Until::end_request, *open, limit);
        to_send.clear();
        all.insert(all.end(), r.records.begin(), r.records.end());
        // A close read with the answer asked for may leave others' answers for the next look.
        if (r.timed_out || (r.closed && !r.ended))
            return all;
    }
}

// The records of each stream, one of each in turn, as one byte string.
std::string interleave(const std::vector<std::string> &streams)
{
    std::vector<std::vector<fcgi::Record>> parsed;
    for (const std::string &s : streams)
        parsed.push_back(fcgi::parse_records(s).records);
    std::string out;
    for (std::size_t turn = 0;; ++turn) {
        bool any = false;
        for (const std::vector<fcgi::Record> &records : parsed) {
            if (turn < records.size()) {
                const fcgi::Record &r = records[turn];
                out += fcgi::record(r.type, r.id, r.content, r.padding);
                any = true;
            }
        }
        if (!any)
            return out;
    }
}

std::vector<fcgi::Piece> cut_every(const std::string &bytes, std::size_t size)
{
    std::vector<fcgi::Piece> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        fcgi::Piece piece;
        piece.bytes = bytes.substr(at, size);
        pieces.push_back(piece);
    }
    return pieces;
}

TEST(Multiplexing, InterleavedRequestsAnswerEachById)
{
    // Forms of several sizes, their STDIN in records of 7 bytes; a GET, answered 405 once its
    // input ends; a request aborted half-way through its body; a management record among them.
    struct Form {
        std::uint16_t id;
        std::string value;
    };
    const std::vector<Form> forms = {
        {1, "one"},
        {2, std::string(300, 'b')},
        {9, "nine"},
        {300, "three hundred"},
        {65535, "last-" + std::string(90, 'z')},
    };
    const std::uint16_t get_id = 7;
    const std::uint16_t aborted_id = 5;
    const std::vector<std::size_t> cuts = {1, 3, 8, 61, 1 << 20};
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("pieces of " + std::to_string(cut) + " bytes");
        ParallelPeer peer(milliseconds(5));
        fcgi::Responder responder = gwtest::start_responder(gateway());
        std::vector<std::string> streams;
        std::vector<std::uint16_t> ids;
        for (const Form &f : forms) {
            fcgi::Request r = post_request(f.value.size() + 2, f.id, true);
            r.stdin_record = 7;
            streams.push_back(fcgi::request_head(r) + fcgi::request_body(r, "v=" + f.value));
            ids.push_back(f.id);
        }
        fcgi::Request get;
        get.id = get_id;
        get.keep_conn = true;
        get.params = {{"REQUEST_METHOD", "GET"}};
        streams.push_back(fcgi::request_head(get) + fcgi::stream(fcgi::STDIN, get_id, ""));
        ids.push_back(get_id);
        fcgi::Request aborted = post_request(40, aborted_id, true);
        aborted.stdin_record = 7;
        streams.push_back(
            fcgi::request_head(aborted) +
            fcgi::request_body(aborted, "v=" + std::string(38, 'x')).substr(0, 2 * (8 + 7)) +
            fcgi::abort_request(aborted_id));
        ids.push_back(aborted_id);
        streams.push_back(fcgi::record(fcgi::GET_VALUES, 0, fcgi::pair("FCGI_MPXS_CONNS", "")));

        fcgi::Connection c(responder.connect_fd());
        const std::vector<fcgi::Record> records =
            collect(c, cut_every(interleave(streams), cut), ids);
        std::map<std::uint16_t, Answer> got = answers_by_id(records);
        for (const Form &f : forms) {
            SCOPED_TRACE("request " + std::to_string(f.id));
            const Answer &a = got[f.id];
            EXPECT_TRUE(gwtest::same_bytes(a.out, echoed(f.value)));
            EXPECT_TRUE(a.out_ended && a.ended);
            EXPECT_EQ(a.app_status, 0U);
            EXPECT_EQ(a.protocol_status, fcgi::REQUEST_COMPLETE);
            EXPECT_EQ(a.problems, "");
        }
        EXPECT_EQ(got[get_id].out, gwtest::e405());
        EXPECT_EQ(got[get_id].app_status, 1U);
        EXPECT_TRUE(got[aborted_id].ended);
        EXPECT_EQ(got[aborted_id].out, "") << "an aborted request has no page";
        EXPECT_EQ(got[aborted_id].app_status, 1U);
        ASSERT_TRUE(got.count(0) == 1) << "no answer to FCGI_GET_VALUES";
        // Every form reached the backend whole, once; the aborted one never did.
        std::vector<std::string> payloads;
        c.close();
        for (const std::string &p : peer.finish().payloads) {
            if (!p.empty())
                payloads.push_back(p);
        }
        std::vector<std::string> expected;
        for (const Form &f : forms)
            expected.push_back(f.value);
        std::sort(payloads.begin(), payloads.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(payloads, expected);
        expect_clean_stop(responder);
    }
}

// How a connection's last read ended: 0 for an orderly close, else the error (ECONNRESET, or
// ETIMEDOUT when nothing ended it within the limit).
int how_it_ends(int fd, milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char bytes[4096];
    for (;;) {
        const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0)
            return 0;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, static_cast<int>(left.count()));
    }
}

// A server that shuts down its sending side still reads: the requests in hand are answered,
// the one whose STDIN had not ended gets its input's end, one still in its parameters is
// dropped, and the connection then closes in order.
TEST(HalfClose, RequestsInHandAreAnsweredThenTheConnectionCloses)
{
    ParallelPeer peer(milliseconds(20));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Connection c(responder.connect_fd());
    std::string bytes =
        whole(post_request(7, 1, true), "v=first") + whole(post_request(8, 2, true), "v=second");
    const fcgi::Request open_body = post_request(6, 3, true);
    bytes += fcgi::request_head(open_body) + fcgi::record(fcgi::STDIN, 3, "v=open");
    bytes += fcgi::begin_request(4, fcgi::RESPONDER, fcgi::KEEP_CONN) +
             fcgi::record(fcgi::PARAMS, 4, fcgi::pair("REQUEST_METHOD", "POST"));
    c.exchange(bytes, Until::sent);
    c.shut_down_sending();
    const std::vector<fcgi::Record> records = collect(c, {}, {1, 2, 3});
    std::map<std::uint16_t, Answer> got = answers_by_id(records);
    EXPECT_TRUE(gwtest::same_bytes(got[1].out, echoed("first")));
    EXPECT_TRUE(gwtest::same_bytes(got[2].out, echoed("second")));
    EXPECT_TRUE(gwtest::same_bytes(got[3].out, echoed("open")));
    for (const std::uint16_t id : std::vector<std::uint16_t>{1, 2, 3}) {
        EXPECT_TRUE(got[id].ended) << "request " << id << " not answered";
        EXPECT_EQ(got[id].problems, "");
    }
    EXPECT_EQ(got.count(4), 0U) << "a request without its parameters was answered";
    EXPECT_EQ(how_it_ends(c.fd(), at_once()), 0) << "no orderly close after the answers";
    expect_clean_stop(responder);
}

// A connection that ends waits for the rest of the record in hand: padding that comes in a
// later write meets an open socket, and the server then sees an orderly close, never a reset.
TEST(HalfClose, PaddingAfterTheLastRecordIsReadBeforeTheClose)
{
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Request request = post_request(5);
    request.padding = 7;
    const std::string bytes = whole(request, "v=pad");
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fcgi::Connection c(responder.connect_fd());
        // All but the padding of the empty STDIN record, whose header ends the body.
        const fcgi::Reply r = c.exchange(bytes.substr(0, bytes.size() - 7), Until::end_request, 1);
        expect_answer(r, echoed("pad"));
        ASSERT_TRUE(gwtest::write_all(c.fd(), bytes.substr(bytes.size() - 7)))
            << "the padding met a closed connection: " << std::strerror(errno);
        ASSERT_EQ(how_it_ends(c.fd(), at_once()), 0) << "no orderly close after the padding";
    }
    expect_clean_stop(responder);
}

TEST(Multiplexing, ACloseAbandonsEveryRequestOfItsConnection)
{
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Connection c(responder.connect_fd());
    std::string requests;
    for (std::uint16_t id = 1; id <= 3; ++id) {
        const std::string body = "v=hang-" + std::to_string(id);
        requests += whole(post_request(body.size(), id, true), body);
    }
    c.exchange(requests, Until::sent);
    ASSERT_TRUE(within(at_once(), [&] { return peer.holding() == 3; }))
        << "the three requests did not all reach the backend: " << peer.holding();
    // Another connection's request is served meanwhile, and after the close.
    fcgi::Connection other(responder.connect_fd());
    expect_answer(other.exchange(whole(post_request(7), "v=other"), Until::close), echoed("other"));
    c.close();
    fcgi::Connection next(responder.connect_fd());
    expect_answer(next.exchange(whole(post_request(6), "v=next"), Until::close), echoed("next"));
    expect_clean_stop(responder);
    EXPECT_EQ(peer.finish().held_closed, 3) << "backend connections left open";
}

TEST(Multiplexing, ABeginPastTheTableIsOverloaded)
{
    // 48 descriptors: room for 20 connections and 20 requests.
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder(std::vector<std::string>{"prlimit", "--nofile=48:48", gateway()});
    fcgi::Connection c(responder.connect_fd());
    fcgi::Connection asker(responder.connect_fd());
    const fcgi::Reply values = asker.exchange(
        fcgi::record(fcgi::GET_VALUES, 0, fcgi::pair("FCGI_MAX_REQS", "")), Until::record, 0);
    ASSERT_EQ(values.records.size(), 1U);
    fcgi::Pairs got;
    ASSERT_TRUE(fcgi::parse_pairs(values.records[0].content, &got));
    ASSERT_EQ(got.size(), 1U);
    const auto most = static_cast<std::uint16_t>(std::atoi(got[0].second.c_str()));
    ASSERT_EQ(most, 20);
    // Every request of the table begun on one connection, their bodies still to come.
    std::string heads;
    for (std::uint16_t id = 1; id <= most; ++id)
        heads += fcgi::request_head(post_request(5, id, true));
    c.exchange(heads, Until::sent);
    const std::uint16_t past = most + 1;
    const fcgi::Reply refused =
        c.exchange(fcgi::request_head(post_request(5, past, true)), Until::end_request, past);
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.protocol_status, fcgi::OVERLOADED);
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(refused.closed) << "an overloaded BEGIN closed the connection";
    // The connection goes on: a request in hand is answered, and its place taken again.
    const fcgi::Request first = post_request(5, 1, true);
    expect_answer(c.exchange(fcgi::request_body(first, "v=one"), Until::end_request, 1),
                  echoed("one"));
    expect_answer(c.exchange(whole(post_request(5, past, true), "v=two"), Until::end_request, past),
                  echoed("two"));
    // The requests still waiting for their bodies go with their connection.
    c.close();
    expect_clean_stop(responder);
}

TEST(Multiplexing, AConnectionThatDoesNotReadHoldsOnlyItsOwnAnswers)
{
    // Answers of 8 KiB each, far more of them than the socket holds.
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Connection silent(responder.connect_fd());
    const std::uint16_t count = 300;
    std::string requests;
    std::vector<std::uint16_t> ids;
    for (std::uint16_t id = 1; id <= count; ++id) {
        const std::string body = "v=long-" + std::to_string(id);
        requests += whole(post_request(body.size(), id, true), body);
        ids.push_back(id);
    }
    // Sent without reading: the responder stops reading once its output waits.
    std::thread sender([&] {
        std::size_t at = 0;
        while (at < requests.size()) {
            const ssize_t n =
                send(silent.fd(), requests.data() + at, requests.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
    });
    // Its answers fill the socket: the rest of them wait in the responder.
    ASSERT_TRUE(within(at_once(), [&] {
        int queued = 0;
        return ioctl(silent.fd(), FIONREAD, &queued) == 0 && queued >= 64 * 1024;
    }));
    const long held_kib = fcgi::resident_kib(responder.pid());
    for (int i = 0; i < 20; ++i) {
        fcgi::Connection other(responder.connect_fd());
        const std::string value = "other-" + std::to_string(i);
        expect_answer(
            other.exchange(whole(post_request(value.size() + 2), "v=" + value), Until::close),
            echoed(value));
    }
    // Every answer comes once the connection reads, whole and in its own records.
    const std::vector<fcgi::Record> records = collect(silent, {}, ids, milliseconds(60000));
    sender.join();
    std::map<std::uint16_t, Answer> got = answers_by_id(records);
    int exact = 0;
    for (const std::uint16_t id : ids) {
        const Answer &a = got[id];
        const bool right = a.ended && a.app_status == 0 && a.problems.empty() &&
                           a.out == echoed("long-" + std::to_string(id));
        exact += right ? 1 : 0;
        if (!right && exact + 1 == id)
            ADD_FAILURE() << "request " << id << ": " << (a.ended ? "ended" : "not ended")
                          << ", status " << a.app_status << ", " << a.problems
                          << gwtest::escaped(a.out, 120);
    }
    EXPECT_EQ(exact, count);
    std::printf("resident while the connection did not read: %ld KiB\n", held_kib);
    expect_clean_stop(responder);
}

// Two bodies that together pass the budget, their records interleaved on one connection, and
// a small form behind them: the second body cannot wait for room, since the first one's input
// would be held behind it, so it is answered as a refused allocation is (after its body is read)
// while the first and the form are served.
TEST(Multiplexing, BodiesPastTheBudgetOnOneConnectionAreAllAnswered)
{
    const std::size_t size = gwtest::body_memory_cap() / 10 * 6;
    ParallelPeer peer(milliseconds(0));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    const std::string first = std::string(size - 2, 'a');
    const std::string second = std::string(size - 2, 'b');
    const fcgi::Request one = post_request(size, 1, true);
    const fcgi::Request two = post_request(size, 2, true);
    const std::string bodies =
        interleave({fcgi::request_body(one, "v=" + first), fcgi::request_body(two, "v=" + second)});
    const std::string stream = fcgi::request_head(one) + fcgi::request_head(two) + bodies +
                               whole(post_request(6, 3, true), "v=form");
    fcgi::Connection c(responder.connect_fd());
    const milliseconds limit(gwtest::launched() ? 300000 : 60000);
    std::map<std::uint16_t, Answer> got =
        answers_by_id(collect(c, cut_every(stream, 1 << 20), {1, 2, 3}, limit));
    EXPECT_TRUE(gwtest::same_bytes(got[1].out, echoed(first)));
    EXPECT_EQ(got[1].app_status, 0U);
    EXPECT_TRUE(gwtest::same_bytes(got[2].out, gwtest::e500()));
    EXPECT_EQ(got[2].app_status, 1U);
    EXPECT_TRUE(gwtest::same_bytes(got[3].out, echoed("form")));
    for (const std::uint16_t id : std::vector<std::uint16_t>{1, 2, 3}) {
        EXPECT_TRUE(got[id].ended) << "request " << id << " not answered";
        EXPECT_EQ(got[id].problems, "");
    }
    c.close();
    expect_clean_stop(responder);
}

// A backend of the test's own: it takes `count` requests at once, reads each to its end and
// only then answers them, in the order of their values' numbers ("v=<n>"), each with an 8 KiB
// reply that starts with "r-<n>".
void answer_in_order(int listener, int count)
{
    std::vector<int> by_number(static_cast<std::size_t>(count) + 1, -1);
    for (int taken = 0; taken < count; ++taken) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd == -1)
            break;
        std::string request;
        char bytes[256];
        ssize_t n = 0;
        while ((n = recv(fd, bytes, sizeof bytes, 0)) > 0)
            request.append(bytes, static_cast<std::size_t>(n));
        const int number = std::atoi(request.c_str());
        if (number >= 1 && number <= count)
            by_number[static_cast<std::size_t>(number)] = fd;
        else
            close(fd);
    }
    for (int number = 1; number <= count; ++number) {
        const int fd = by_number[static_cast<std::size_t>(number)];
        if (fd == -1)
            continue;
        std::string reply = "r-" + std::to_string(number);
        reply.resize(8192, '.');
        (void)gwtest::write_all(fd, reply);
        close(fd);
    }
}

// Far more answers than the socket holds, the server reading nothing until every one is ready:
// they leave in the order they became ready, the backend's order.
TEST(Multiplexing, AnswersLeaveInTheOrderTheyBecameReady)
{
    const int count = 100;
    const int listener = gwtest::listen_tcp(gwtest::backend_address(), gwtest::backend_port(), 128);
    ASSERT_NE(listener, -1);
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Connection c(responder.connect_fd());
    std::string requests;
    std::vector<std::uint16_t> ids;
    for (int number = 1; number <= count; ++number) {
        const auto id = static_cast<std::uint16_t>(number);
        const std::string body = "v=" + std::to_string(number);
        requests += whole(post_request(body.size(), id, true), body);
        ids.push_back(id);
    }
    ASSERT_TRUE(gwtest::write_all(c.fd(), requests));
    answer_in_order(listener, count);
    const std::vector<fcgi::Record> records = collect(c, {}, ids, milliseconds(20000));
    std::vector<std::uint16_t> order;
    for (const fcgi::Record &r : records) {
        if (r.type == fcgi::END_REQUEST)
            order.push_back(r.id);
    }
    EXPECT_EQ(order, ids);
    std::map<std::uint16_t, Answer> got = answers_by_id(records);
    for (const std::uint16_t id : ids) {
        EXPECT_NE(got[id].out.find("r-" + std::to_string(id) + "."), std::string::npos)
            << "request " << id;
    }
    close(listener);
    expect_clean_stop(responder);
}

} // namespace
