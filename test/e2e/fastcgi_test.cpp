// FastCGI records against the built gateway as a responder: management records, roles, kept
// connections, parameter framing, hostile streams, a server that gives up, signals, and a long
// run with memory and descriptors flat.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace
{

namespace fcgi = gwtest::fcgi;
using fcgi::Until;
using gwtest::expect_answer;
using gwtest::expect_clean_stop;
using gwtest::page;
using gwtest::post_request;
using gwtest::whole;
using namespace std::string_literals;

const std::string &gateway()
{
    return gwtest::argument(0, "the gateway");
}

// A new connection gets its own answer: the process lives on and is not pinned elsewhere. With
// `peer`, a POST through the backend (which replies "ok"); without, a GET that needs none.
void expect_serves_next(fcgi::Responder &responder, bool peer = true)
{
    ASSERT_TRUE(responder.running()) << "the responder ended";
    fcgi::Connection next(responder.connect_fd());
    ASSERT_TRUE(next.ok());
    if (peer) {
        expect_answer(next.exchange(whole(post_request(5), "a=new"), Until::close), page("ok"));
        return;
    }
    fcgi::Request get;
    get.params = {{"REQUEST_METHOD", "GET"}};
    expect_answer(next.exchange(whole(get, ""), Until::close), gwtest::e405(), 1);
}

std::string unknown_type_body(std::uint8_t type)
{
    return std::string(1, static_cast<char>(type)) + std::string(7, '\0');
}

TEST(Management, GetValuesAnswersWhatWasAsked)
{
    struct Row {
        const char *name;
        std::vector<std::string> asked;
        bool long_lengths;
    };
    const std::vector<Row> rows = {
        {"all three", {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"}, false},
        {"one", {"FCGI_MPXS_CONNS"}, false},
        {"four-byte lengths", {"FCGI_MAX_REQS", "FCGI_MAX_CONNS"}, true},
        {"an unknown name only", {"FCGI_OTHER"}, false},
        {"none", {}, false},
    };
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fcgi::Connection c(responder.connect_fd());
        std::string asked;
        for (const std::string &name : row.asked)
            asked += fcgi::pair(name, "", row.long_lengths);
        const fcgi::Reply values =
            c.exchange(fcgi::record(fcgi::GET_VALUES, 0, asked), Until::record, 0);
        ASSERT_EQ(values.records.size(), 1U) << "connection closed: " << values.closed;
        const fcgi::Record &r = values.records[0];
        EXPECT_EQ(r.type, fcgi::GET_VALUES_RESULT);
        EXPECT_EQ(r.id, 0);
        EXPECT_FALSE(values.closed) << "a management record ended the connection";
        fcgi::Pairs got;
        ASSERT_TRUE(fcgi::parse_pairs(r.content, &got)) << gwtest::escaped(r.content);
        std::vector<std::string> known;
        for (const std::string &name : row.asked) {
            if (name != "FCGI_OTHER")
                known.push_back(name);
        }
        ASSERT_EQ(got.size(), known.size()) << gwtest::escaped(r.content);
        // Requests multiplexed on a connection, and as many requests as connections, sized from
        // the descriptor limit (the limit test below checks how).
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, known[i]);
            if (got[i].first == "FCGI_MPXS_CONNS") {
                EXPECT_EQ(got[i].second, "1");
            } else {
                EXPECT_GT(std::atoi(got[i].second.c_str()), 64) << got[i].second;
            }
            if (i > 0 && got[i].first != "FCGI_MPXS_CONNS" &&
                got[i - 1].first != "FCGI_MPXS_CONNS") {
                EXPECT_EQ(got[i].second, got[i - 1].second) << "MAX_CONNS and MAX_REQS differ";
            }
        }
        // The connection still serves a request.
        expect_answer(c.exchange(whole(post_request(3), "a=b"), Until::close), page("ok"));
    }
    expect_clean_stop(responder);
}

TEST(Management, UnknownTypesAnswered)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    for (const int type : {0, 11, 12, 42, 255}) {
        SCOPED_TRACE("type " + std::to_string(type));
        fcgi::Connection c(responder.connect_fd());
        const fcgi::Reply r = c.exchange(
            fcgi::record(static_cast<std::uint8_t>(type), 0, "something", 3), Until::record, 0);
        ASSERT_EQ(r.records.size(), 1U);
        EXPECT_EQ(r.records[0].type, fcgi::UNKNOWN_TYPE);
        EXPECT_EQ(r.records[0].id, 0);
        EXPECT_TRUE(gwtest::same_bytes(r.records[0].content,
                                       unknown_type_body(static_cast<std::uint8_t>(type))));
        expect_answer(c.exchange(whole(post_request(3), "a=b"), Until::close), page("ok"));
    }
    expect_clean_stop(responder);
}

TEST(Roles, OnlyTheResponderRoleIsServed)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    for (const std::uint16_t role : {fcgi::AUTHORIZER, fcgi::FILTER, std::uint16_t{0},
                                     std::uint16_t{0x0101}, std::uint16_t{0xffff}}) {
        SCOPED_TRACE("role " + std::to_string(role));
        fcgi::Request request = post_request(3, 7);
        request.role = role;
        fcgi::Connection c(responder.connect_fd());
        const fcgi::Reply r = c.exchange(whole(request, "a=b"), Until::end_request, 7);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.protocol_status, fcgi::UNKNOWN_ROLE);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(peer.finish().connections, 0) << "a refused role reached the backend";
    expect_serves_next(responder, false);
    expect_clean_stop(responder);
}

TEST(KeepConn, RequestsFollowOneAnotherOnOneConnection)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Connection c(responder.connect_fd());
    // Each request after the END_REQUEST of the one before, as a server without multiplexing
    // sends them; the ids need not be new.
    for (const int n : {1, 2, 2, 4}) {
        const auto id = static_cast<std::uint16_t>(n);
        SCOPED_TRACE("request " + std::to_string(id));
        const fcgi::Reply r = c.exchange(
            whole(post_request(3, id, true), "a=" + std::to_string(id)), Until::end_request, id);
        expect_answer(r, page("ok"));
        EXPECT_FALSE(r.closed) << "KEEP_CONN was not honoured";
    }
    // The last request without KEEP_CONN: the connection closes after its END_REQUEST.
    const fcgi::Reply last =
        c.exchange(whole(post_request(3, 0xffff), "a=5"), Until::close, 0xffff);
    expect_answer(last, page("ok"));
    EXPECT_TRUE(last.closed);
    const gwtest::PeerRecord record = peer.finish();
    EXPECT_EQ(record.connections, 5);
    EXPECT_TRUE(gwtest::same_bytes(record.received, "1\0"s + "2\0"s + "2\0"s + "4\0"s + "5\0"s));
    expect_clean_stop(responder);
}

// A server may send the end of the STDIN stream a while after the body (Apache does): the
// connection stays open for it, whether the answer comes before it or after, then closes.
TEST(KeepConn, WithoutItTheConnectionClosesAtTheEndOfTheBody)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    for (const char *method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        const bool post = std::string(method) == "POST";
        fcgi::Request request = post_request(3);
        request.params[0].second = method;
        fcgi::Connection c(responder.connect_fd());
        // A moment for an early answer, and for a close that would come with it.
        const fcgi::Reply early =
            c.exchange(fcgi::request_head(request) + fcgi::record(fcgi::STDIN, 1, "a=b"),
                       Until::end_request, 1, std::chrono::milliseconds(200));
        fcgi::Reply r = c.exchange(fcgi::record(fcgi::STDIN, 1, ""), Until::close);
        EXPECT_FALSE(r.send_failed) << "the connection closed before the end of the body";
        EXPECT_TRUE(r.closed);
        if (early.ended)
            r = early;
        expect_answer(r, post ? page("ok") : gwtest::e405(), post ? 0 : 1);
    }
    expect_clean_stop(responder);
}

// One process waits on the listener and every connection at once: an idle kept connection or a
// stream stopped in the middle of a header holds up no one.
TEST(KeepConn, NoConnectionPinsTheProcess)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Connection kept(responder.connect_fd());
    expect_answer(kept.exchange(whole(post_request(3, 1, true), "a=1"), Until::end_request, 1),
                  page("ok"));
    // A request starts once its parameters are whole; until then its connection only waits.
    const std::string head = fcgi::request_head(post_request(3, 1, true));
    const std::size_t params_end = head.size() - 8;
    fcgi::Connection stalled(responder.connect_fd());
    stalled.exchange(head.substr(0, 3), Until::sent);
    fcgi::Connection half(responder.connect_fd());
    half.exchange(head.substr(0, params_end - 5), Until::sent);
    for (int i = 0; i < 3; ++i)
        expect_serves_next(responder);
    // Each of them is still served when it goes on.
    expect_answer(kept.exchange(whole(post_request(3, 2), "a=2"), Until::close, 2), page("ok"));
    const std::string body = fcgi::request_body(post_request(3), "a=3");
    expect_answer(stalled.exchange(head.substr(3) + body, Until::end_request, 1), page("ok"));
    expect_answer(half.exchange(head.substr(params_end - 5) + body, Until::end_request, 1),
                  page("ok"));
    expect_clean_stop(responder);
}

// Another connection's request between two PARAMS records of one connection leaves each its
// own parameters.
TEST(KeepConn, InterleavedParametersStayWithTheirConnection)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    fcgi::Connection first(responder.connect_fd());
    first.exchange(fcgi::begin_request(1) +
                       fcgi::record(fcgi::PARAMS, 1, fcgi::pair("REQUEST_METHOD", "POST")),
                   Until::sent);
    fcgi::Request put;
    put.params = {{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", "5"}};
    fcgi::Connection second(responder.connect_fd());
    expect_answer(second.exchange(whole(put, "a=xyz"), Until::close), gwtest::e405(), 1);
    const std::string rest = fcgi::record(fcgi::PARAMS, 1, fcgi::pair("CONTENT_LENGTH", "3")) +
                             fcgi::record(fcgi::PARAMS, 1, "") +
                             fcgi::stream(fcgi::STDIN, 1, "a=b");
    expect_answer(first.exchange(rest, Until::close), page("ok"));
    EXPECT_TRUE(gwtest::same_bytes(peer.finish().received, "b\0"s));
    expect_clean_stop(responder);
}

// The parameters a web server sends, framed every way the protocol allows.
TEST(Params, FramingDoesNotChangeTheAnswer)
{
    struct Row {
        const char *name;
        std::size_t params_record;
        std::size_t stdin_record;
        std::uint8_t padding;
        bool long_lengths;
        bool trickled; // the body's records a byte at a time, each in a read of its own
    };
    const std::vector<Row> rows = {
        {"one record each", 0, 0, 0, false, false},
        {"every byte its own record", 1, 1, 0, false, false},
        {"four-byte lengths throughout", 0, 0, 0, true, false},
        {"padding of one", 3, 2, 1, false, false},
        {"padding of seven", 0, 0, 7, false, false},
        {"largest padding", 5, 4, 255, true, false},
        {"body a byte at a time", 0, 0, 0, false, true},
        {"body a byte at a time with padding", 0, 4, 7, false, true},
    };
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    // A name and a value past 127 bytes take the four-byte length form in any case.
    const fcgi::Pairs others = {{"HTTP_USER_AGENT", std::string(300, 'u')},
                                {std::string(130, 'N'), "v"},
                                {"EMPTY", ""},
                                {"", "no name"}};
    std::string expected;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fcgi::Request request = post_request(9);
        request.params.insert(request.params.begin() + 1, others.begin(), others.end());
        request.params_record = row.params_record;
        request.stdin_record = row.stdin_record;
        request.padding = row.padding;
        request.long_lengths = row.long_lengths;
        std::vector<fcgi::Piece> pieces(1);
        pieces[0].bytes = fcgi::request_head(request);
        const std::string body = fcgi::request_body(request, "f=framed!");
        for (std::size_t at = 0; at < body.size(); at += row.trickled ? 1 : body.size()) {
            fcgi::Piece piece;
            piece.bytes = body.substr(at, row.trickled ? 1 : body.size());
            piece.pause = std::chrono::milliseconds(row.trickled ? 1 : 0);
            pieces.push_back(piece);
        }
        fcgi::Connection c(responder.connect_fd());
        expect_answer(c.exchange(pieces, Until::close), page("ok"));
        expected += "framed!\0"s;
    }
    EXPECT_TRUE(gwtest::same_bytes(peer.finish().received, expected));
    expect_clean_stop(responder);
}

TEST(Params, SplitBetweenRecordsAtEveryByte)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    std::string pairs = fcgi::pair("HTTP_HOST", std::string(200, 'h'));
    pairs += fcgi::pair("REQUEST_METHOD", "POST") + fcgi::pair("CONTENT_LENGTH", "3", true);
    fcgi::Connection c(responder.connect_fd());
    std::string expected;
    for (std::size_t cut = 1; cut < pairs.size(); ++cut) {
        const auto id = static_cast<std::uint16_t>(cut);
        const std::string stream =
            fcgi::begin_request(id, fcgi::RESPONDER, fcgi::KEEP_CONN) +
            fcgi::record(fcgi::PARAMS, id, pairs.substr(0, cut)) +
            fcgi::record(fcgi::PARAMS, id, pairs.substr(cut)) + fcgi::record(fcgi::PARAMS, id, "") +
            fcgi::stream(fcgi::STDIN, id, "a=" + std::string(1, static_cast<char>('a' + cut % 26)));
        const fcgi::Reply r = c.exchange(stream, Until::end_request, id);
        expect_answer(r, page("ok"));
        expected += std::string(1, static_cast<char>('a' + cut % 26)) + '\0';
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "first failure with the parameters cut at byte " << cut;
            break;
        }
    }
    EXPECT_TRUE(gwtest::same_bytes(peer.finish().received, expected));
}

// Only REQUEST_METHOD and CONTENT_LENGTH count, as getenv finds them in CGI mode: the first of
// each, by exact name, the whole value.
TEST(Params, OnlyMethodAndLengthCount)
{
    struct Row {
        const char *name;
        fcgi::Pairs params;
        std::string out;
        std::uint32_t app;
    };
    const std::string big_length = std::string(131072 - 17 - 2, ' ') + "3";
    const std::vector<Row> rows = {
        {"first method wins",
         {{"REQUEST_METHOD", "POST"}, {"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "3"}},
         page("ok"),
         0},
        {"first method wins over a later POST",
         {{"REQUEST_METHOD", "GET"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}},
         gwtest::e405(),
         1},
        {"first length wins",
         {{"CONTENT_LENGTH", "3"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "0"}},
         page("ok"),
         0},
        {"a zero byte in the method",
         {{"REQUEST_METHOD", "POST\0"s}, {"CONTENT_LENGTH", "3"}},
         gwtest::e405(),
         1},
        {"a zero byte in the name",
         {{"REQUEST_METHOD\0"s, "POST"}, {"CONTENT_LENGTH", "3"}},
         gwtest::e405(),
         1},
        {"names in lower case",
         {{"request_method", "POST"}, {"REQUEST_METHOD", "POST"}, {"content_length", "3"}},
         gwtest::e400(),
         1},
        {"a prefix of the name",
         {{"REQUEST_METHO", "POST"}, {"HTTP_CONTENT_LENGTH", "3"}, {"CONTENT_LENGTH", "3"}},
         gwtest::e405(),
         1},
        {"the longest length CGI can pass",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", big_length}},
         page("ok"),
         0},
        {"headers of 200 KiB beside them",
         {{"HTTP_COOKIE", std::string(200 * 1024, 'c')},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_LENGTH", "3"}},
         page("ok"),
         0},
    };
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fcgi::Request request;
        request.params = row.params;
        fcgi::Connection c(responder.connect_fd());
        expect_answer(c.exchange(whole(request, "a=b"), Until::close), row.out, row.app);
    }
    expect_clean_stop(responder);
}

// A broken or oversized stream ends its connection, and the same process serves the next one.
TEST(Hostile, EachStreamEndsOnlyItsConnection)
{
    enum class Then { waits, ends_input, closes };
    struct Row {
        const char *name;
        std::string bytes;
        Then then; // what the client does once the bytes are sent
    };
    const std::string begin = fcgi::begin_request(1, fcgi::RESPONDER, fcgi::KEEP_CONN);
    const fcgi::Request request = post_request(3, 1, true);
    const std::string params = fcgi::stream(
        fcgi::PARAMS, 1, fcgi::pair("REQUEST_METHOD", "POST") + fcgi::pair("CONTENT_LENGTH", "3"));
    std::string header_past_end = fcgi::record(fcgi::STDIN, 1, std::string(10, 'x'));
    header_past_end[4] = 0x03; // claims 1000 content bytes
    header_past_end[5] = static_cast<char>(0xe8);
    const auto with_version = [](std::string bytes, char version) {
        bytes[0] = version;
        return bytes;
    };
    // Pairs whose lengths run past any stream: a name or a value of nearly 2 GiB.
    const std::string huge_name = "\xff\xff\xff\xff\x01"s + "x";
    const std::string huge_value = "\x01\xff\xff\xff\xf0"s + "x";
    std::string many_params;
    for (int i = 0; i < 70; ++i)
        many_params += fcgi::pair("HTTP_X_" + std::to_string(i), std::string(60000, 'p'));
    const std::vector<Row> rows = {
        {"truncated header", begin.substr(0, 5), Then::ends_input},
        {"truncated header after a request", whole(request, "a=b") + begin.substr(0, 3),
         Then::ends_input},
        {"content past the end", begin + params + header_past_end, Then::ends_input},
        {"padding past the end", begin + fcgi::record(fcgi::PARAMS, 1, "abc", 200).substr(0, 20),
         Then::ends_input},
        {"end of input mid-body",
         fcgi::request_head(post_request(10)) + fcgi::record(fcgi::STDIN, 1, "a=b"),
         Then::ends_input},
        {"version 0", with_version(begin, 0) + params, Then::waits},
        {"version 2", with_version(begin, 2) + params, Then::waits},
        {"version 255 in the middle", begin + with_version(params, '\xff'), Then::waits},
        {"huge name length", begin + fcgi::stream(fcgi::PARAMS, 1, huge_name), Then::waits},
        {"huge value length", begin + fcgi::stream(fcgi::PARAMS, 1, huge_value), Then::waits},
        {"pair cut by the end of the parameters",
         begin + fcgi::stream(fcgi::PARAMS, 1, fcgi::pair("HTTP_HOST", "abcdef").substr(0, 5)),
         Then::waits},
        {"parameters of 4 MiB", begin + fcgi::stream(fcgi::PARAMS, 1, many_params), Then::waits},
        // Nobody reads the answer: writing it must not end the process (SIGPIPE).
        {"gone before the answer", whole(post_request(3), "a=b"), Then::closes},
        {"gone mid-body", fcgi::request_head(post_request(10)) + fcgi::record(fcgi::STDIN, 1, "a"),
         Then::closes},
    };
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    const auto limit = std::chrono::milliseconds(gwtest::launcher().empty() ? 5000 : 60000);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fcgi::Connection c(responder.connect_fd());
        if (row.then == Then::waits) {
            EXPECT_TRUE(c.exchange(row.bytes, Until::close, 1, limit).closed)
                << "the connection was not ended";
        } else {
            c.exchange(row.bytes, Until::sent, 1, limit);
            if (row.then == Then::closes) {
                c.close();
            } else {
                c.shut_down_sending();
                EXPECT_TRUE(c.exchange("", Until::close, 1, limit).closed)
                    << "the connection was not ended";
            }
        }
        expect_serves_next(responder);
    }
    expect_clean_stop(responder);
}

// While it waits for the body or the backend, the responder watches the server's connection:
// an abort or a close abandons the request, closes the backend connection, and the process
// serves the next request.
TEST(GivingUp, AbortOrCloseWhileTheBodyIsComing)
{
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "close");
        gwtest::ScriptedPeer peer(gwtest::replying("ok"));
        fcgi::Responder responder = gwtest::start_responder(gateway());
        const fcgi::Request request = post_request(100, 3, true);
        std::vector<fcgi::Piece> pieces(2);
        pieces[0].bytes = fcgi::request_head(request) + fcgi::record(fcgi::STDIN, 3, "a=12");
        // The backend connection is open before the body is read.
        pieces[1].ready = [&peer] { return peer.accepted(); };
        pieces[1].bytes = abort ? fcgi::abort_request(3) : "";
        fcgi::Connection c(responder.connect_fd());
        if (abort) {
            const fcgi::Reply r = c.exchange(pieces, Until::end_request, 3);
            EXPECT_TRUE(r.ended) << "no END_REQUEST after the abort";
            EXPECT_FALSE(r.closed) << "KEEP_CONN was not honoured after the abort";
            // The kept connection serves the next request.
            fcgi::Request get;
            get.id = 4;
            get.params = {{"REQUEST_METHOD", "GET"}};
            expect_answer(c.exchange(whole(get, ""), Until::close, 4), gwtest::e405(), 1);
        } else {
            c.exchange(pieces, Until::sent, 3);
            c.close();
        }
        expect_serves_next(responder);
        const gwtest::PeerRecord record = peer.finish();
        EXPECT_EQ(record.connections, 2);
        // The abandoned request sent nothing; the next one sent its payload.
        EXPECT_TRUE(gwtest::same_bytes(record.received, "new\0"s));
        expect_clean_stop(responder);
    }
}

TEST(GivingUp, AbortOrCloseWhileTheBackendHangs)
{
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "close");
        gwtest::ScriptedPeer peer(gwtest::acting(gwtest::Behaviour::hold_after_read));
        fcgi::Responder responder = gwtest::start_responder(gateway());
        const fcgi::Request request = post_request(3, 9);
        std::vector<fcgi::Piece> pieces(2);
        pieces[0].bytes = whole(request, "a=b");
        // The gateway has sent the request and waits for the reply.
        pieces[1].ready = [&peer] { return peer.holding(); };
        pieces[1].bytes = abort ? fcgi::abort_request(9) : "";
        fcgi::Connection c(responder.connect_fd());
        if (abort) {
            const fcgi::Reply r = c.exchange(pieces, Until::end_request, 9);
            EXPECT_TRUE(r.ended) << "no END_REQUEST after the abort";
        } else {
            c.exchange(pieces, Until::sent, 9);
            c.close();
        }
        // The next request needs no backend: the peer holds its one connection.
        expect_serves_next(responder, false);
        const gwtest::PeerRecord record = peer.finish();
        EXPECT_TRUE(gwtest::same_bytes(record.received, "b\0"s));
        EXPECT_TRUE(record.held_closed) << "the backend connection was left open";
        expect_clean_stop(responder);
    }
}

// SIGTERM lets the request in progress finish, then the process ends with status 0.
TEST(Signals, TermFinishesTheCurrentRequest)
{
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    const fcgi::Request request = post_request(7);
    fcgi::Connection c(responder.connect_fd());
    // The signal comes while the request waits for the rest of its body.
    std::vector<fcgi::Piece> pieces(3);
    pieces[0].bytes = fcgi::request_head(request) + fcgi::record(fcgi::STDIN, 1, "a=b");
    pieces[1].ready = [&peer, &responder] {
        return peer.accepted() && kill(responder.pid(), SIGTERM) == 0;
    };
    pieces[2].pause = std::chrono::milliseconds(50);
    pieces[2].bytes = fcgi::request_body(request, "cdef");
    expect_answer(c.exchange(pieces, Until::close), page("ok"));
    EXPECT_TRUE(gwtest::same_bytes(peer.finish().received, "bcdef\0"s));
    expect_clean_stop(responder);
}

// A long-lived process: what 100,000 requests leave behind is what 10 did.
TEST(LongLived, MemoryAndDescriptorsStayFlat)
{
    const bool launched = !gwtest::launcher().empty();
    const long total = launched ? 2000 : 100000;
    gwtest::ScriptedPeer peer(gwtest::replying("ok"));
    fcgi::Responder responder = gwtest::start_responder(gateway());
    const auto started = std::chrono::steady_clock::now();
    const auto budget = std::chrono::seconds(launched ? 600 : 150);
    long rss_early = 0;
    long fds_early = 0;
    long served = 0;
    for (long i = 0; i < total; ++i) {
        // Mostly pages through the backend; every tenth a refusal without one.
        const bool post = i % 10 != 0;
        fcgi::Request request = post_request(5);
        if (!post)
            request.params[0].second = "PUT";
        fcgi::Connection c(responder.connect_fd());
        const fcgi::Reply r = c.exchange(whole(request, "a=xyz"), Until::close);
        if (!r.ended || r.out != (post ? page("ok") : gwtest::e405())) {
            ADD_FAILURE() << "request " << i << " answered " << gwtest::escaped(r.out, 120);
            break;
        }
        ++served;
        if (i == 9) {
            rss_early = fcgi::resident_kib(responder.pid());
            fds_early = fcgi::descriptor_count(responder.pid());
        }
        if (std::chrono::steady_clock::now() - started > budget) {
            ADD_FAILURE() << "only " << served << " requests within the time bound";
            break;
        }
    }
    const long rss_late = fcgi::resident_kib(responder.pid());
    const long fds_late = fcgi::descriptor_count(responder.pid());
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    std::printf("%ld requests in %.1f s; VmRSS %ld KiB after 10, %ld KiB after all; descriptors "
                "%ld and %ld\n",
                served, seconds.count(), rss_early, rss_late, fds_early, fds_late);
    EXPECT_EQ(served, total);
    ASSERT_GT(rss_early, 0);
    EXPECT_EQ(fds_late, fds_early);
    // A leak of even one small allocation a request would be megabytes by now. Under a
    // launcher the memory is the launcher's too (valgrind's records, ASan's quarantine); its
    // own leak check stands in.
    if (!launched) {
        EXPECT_LE(rss_late, rss_early + 256) << "KiB";
    }
    expect_clean_stop(responder);
}

} // namespace
