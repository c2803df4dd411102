// End-to-end cases: the built gateway run as a CGI process and as a FastCGI responder against a
// scripted peer; both modes must give the same bytes and statuses for every row.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace
{

using gwtest::Behaviour;
using gwtest::e400;
using gwtest::e405;
using gwtest::e500;
using gwtest::page;
using gwtest::PeerScript;
using gwtest::post;
using gwtest::redirect;
using namespace std::string_literals;

// Varied letters, so a lost or reordered piece shows up as a mismatch.
std::string letters(std::size_t n)
{
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

std::string digits(std::size_t n)
{
    std::string text(n, '0');
    for (std::size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('0' + i % 10);
    return text;
}

// A form of more than 1 MiB: more than a pipe holds, sent in many pieces.
const std::string &big_value()
{
    static const std::string value = letters((1U << 20) + 123);
    return value;
}

const std::string &big_form()
{
    static const std::string form = "big=" + big_value();
    return form;
}

// A table row; its setters only keep the table readable, so its fields stay public.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
struct Row {
    std::string name;
    std::vector<std::string> env;
    std::string body;
    std::size_t piece = 0; // body in pieces of this size, pause_ms apart
    int pause_ms = 0;
    bool wait_for_accept = false;   // first body byte only once the peer accepted
    std::optional<PeerScript> peer; // nullopt: nothing listens on the backend port
    std::string out;
    int exit_status = 0;
    std::optional<std::string> received; // nullopt: the peer gets no connection
    bool saw_eof = false;
    bool body_consumed = false;         // the pipe accepted the whole body
    bool consumed_by_responder = false; // only a responder takes the whole body
    // A responder refuses the body from its budget before it connects: the peer gets nothing.
    bool past_budget = false;

    Row with(PeerScript script) const
    {
        Row row = *this;
        row.peer = std::move(script);
        return row;
    }
    Row gives(std::string bytes, int status) const
    {
        Row row = *this;
        row.out = std::move(bytes);
        row.exit_status = status;
        return row;
    }
    // The peer got exactly these bytes on one connection; eof: it saw the end of them.
    Row relays(std::string bytes, bool eof = true) const
    {
        Row row = *this;
        row.received = std::move(bytes);
        row.saw_eof = eof;
        return row;
    }
    Row past_the_budget() const
    {
        Row row = *this;
        row.past_budget = true;
        return row;
    }
    Row in_pieces(std::size_t size, int pause) const
    {
        Row row = *this;
        row.piece = size;
        row.pause_ms = pause;
        row.wait_for_accept = true;
        return row;
    }
    Row consumed() const
    {
        Row row = *this;
        row.body_consumed = true;
        return row;
    }
    Row consumed_by_responder_only() const
    {
        Row row = *this;
        row.consumed_by_responder = true;
        return row;
    }
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

Row request(std::string name, std::vector<std::string> env, std::string body = "")
{
    Row row;
    row.name = std::move(name);
    row.env = std::move(env);
    row.body = std::move(body);
    return row;
}

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class GatewayCase : public testing::TestWithParam<Row>
{
};

void check_row(const Row &row, gwtest::Mode mode)
{
    std::optional<gwtest::ScriptedPeer> peer;
    if (row.peer)
        peer.emplace(*row.peer);

    gwtest::BodyDelivery delivery;
    delivery.bytes = row.body;
    delivery.piece = row.piece;
    delivery.pause = std::chrono::milliseconds(row.pause_ms);
    if (row.wait_for_accept)
        delivery.wait_for_accept = &*peer;
    const gwtest::CgiResult result =
        gwtest::run_gateway(mode, gwtest::argument(0, "the gateway"), row.env, delivery);

    EXPECT_EQ(result.protocol_problems, "");
    ASSERT_FALSE(result.timed_out) << "the gateway hung and was killed";
    ASSERT_TRUE(result.exited) << "the gateway was killed by signal " << result.signal;
    EXPECT_FALSE(result.launcher_error) << result.err;
    EXPECT_EQ(result.exit_status, row.exit_status);
    EXPECT_TRUE(gwtest::same_bytes(result.out, row.out)) << "stdout";
    if (gwtest::launcher().empty() && mode == gwtest::Mode::cgi) {
        EXPECT_EQ(result.err, "");
    } else if (gwtest::launcher().empty()) {
        EXPECT_TRUE(gwtest::journal_only(result.err));
    }
    if (row.wait_for_accept) {
        EXPECT_TRUE(result.accepted_before_first_byte)
            << "no connection to the peer before the first body byte";
    }
    if (row.body_consumed || (row.consumed_by_responder && mode == gwtest::Mode::fastcgi)) {
        EXPECT_EQ(result.body_written, row.body.size()) << "the body was not consumed";
        EXPECT_FALSE(result.body_pipe_broken);
    }
    if (peer) {
        const gwtest::PeerRecord record = peer->finish();
        if (row.received && !(row.past_budget && mode == gwtest::Mode::fastcgi)) {
            EXPECT_EQ(record.connections, 1);
            EXPECT_TRUE(gwtest::same_bytes(record.received, *row.received)) << "bytes at the peer";
            EXPECT_EQ(record.saw_eof, row.saw_eof) << "end of the request at the peer";
        } else {
            EXPECT_EQ(record.connections, 0);
        }
    }
}

TEST_P(GatewayCase, RunsAsCgi)
{
    check_row(GetParam(), gwtest::Mode::cgi);
}

// FCGI_STDOUT carries the CGI stdout bytes and the application status is the exit status.
TEST_P(GatewayCase, RunsAsFastCgi)
{
    check_row(GetParam(), gwtest::Mode::fastcgi);
}

PeerScript unused()
{
    return gwtest::replying("unused");
}

std::vector<Row> method_rows()
{
    const auto refused = [](const std::string &name, std::vector<std::string> env) {
        return request(name, std::move(env), "a=b").with(unused()).gives(e405(), 1);
    };
    const auto method = [](const std::string &text) {
        return std::vector<std::string>{"REQUEST_METHOD=" + text, "CONTENT_LENGTH=3"};
    };
    return {
        refused("method_missing", {"CONTENT_LENGTH=3"}),
        refused("method_lower_case", method("post")),
        refused("method_mixed_case", method("Post")),
        refused("method_trailing_blank", method("POST ")),
        refused("method_get", method("GET")),
        refused("method_checked_before_length", {"REQUEST_METHOD=GET"}),
        // A response to HEAD has no body: the 405's header alone.
        request("method_head_has_no_body", method("HEAD"), "a=b")
            .with(unused())
            .gives("Content-Type: text/plain\r\nStatus: 405 Method Not Allowed\r\n\r\n", 1),
        refused("method_head_lower_case", method("head")),
        // Web servers drop the page of a CGI process that leaves a body unread.
        request("method_put_large_body_consumed",
                {"REQUEST_METHOD=PUT", "CONTENT_LENGTH=" + std::to_string(big_form().size())},
                big_form())
            .with(unused())
            .gives(e405(), 1)
            .consumed(),
        request("method_missing_large_body_consumed",
                {"CONTENT_LENGTH=" + std::to_string(big_form().size())}, big_form())
            .with(unused())
            .gives(e405(), 1)
            .consumed(),
    };
}

std::vector<Row> length_rows()
{
    const auto bad = [](const std::string &name, std::vector<std::string> env) {
        return request(name, std::move(env), "a=b").with(unused()).gives(e400(), 1);
    };
    // Without a valid length a CGI process cannot know the input's end, which a server may
    // never give: it answers at once with what has come dropped. A responder drops the body to
    // the end of STDIN, which FastCGI servers always send.
    const auto bad_with_body = [](const std::string &name, std::vector<std::string> env) {
        return request(name, std::move(env), big_form())
            .with(unused())
            .gives(e400(), 1)
            .consumed_by_responder_only();
    };
    const auto seven = [](const std::string &name, const std::string &length) {
        return request(name, post(length), "a=bcdef")
            .with(gwtest::replying("ok"))
            .gives(page("ok"), 0)
            .relays("bcdef\0"s);
    };
    return {
        bad("length_missing", {"REQUEST_METHOD=POST"}),
        bad("length_zero", post("0")),
        bad("length_negative", post("-3")),
        bad("length_not_a_number", post("abc")),
        bad("length_empty", post("")),
        bad("length_twenty_nines", post(std::string(20, '9'))),
        bad_with_body("length_missing_body_dropped", {"REQUEST_METHOD=POST"}),
        bad_with_body("length_empty_body_dropped", post("")),
        bad_with_body("length_zero_body_dropped", post("0")),
        bad_with_body("length_not_a_number_body_dropped", post("abc")),
        seven("length_leading_blank", " 7"),
        seven("length_leading_tab_and_newline", "\t\n7"),
        seven("length_plus_sign", "+7"),
        request("length_trailing_text_ignored", post("12abc"), "k=0123456789")
            .with(gwtest::replying("ok"))
            .gives(page("ok"), 0)
            .relays("0123456789\0"s),
        // CGI mode opens the connection first, and the buffer of N + 1 bytes is then refused;
        // a responder's budget refuses the body before anything is opened.
        request("length_largest_value_is_fatal_after_connecting", post("9223372036854775807"),
                "a=b")
            .with(gwtest::replying("ok"))
            .gives(e500(), 1)
            .relays("")
            .past_the_budget(),
        request("other_cgi_variables_ignored",
                {"GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "QUERY_STRING=q=query",
                 "CONTENT_TYPE=application/x-www-form-urlencoded", "REQUEST_METHOD=POST",
                 "CONTENT_LENGTH=5"},
                "f=val")
            .with(gwtest::replying("ok"))
            .gives(page("ok"), 0)
            .relays("val\0"s),
    };
}

std::vector<Row> payload_rows()
{
    const auto relayed = [](const std::string &name, const std::string &length,
                            const std::string &body, const std::string &received) {
        return request(name, post(length), body)
            .with(gwtest::replying("ok"))
            .gives(page("ok"), 0)
            .relays(received);
    };
    return {
        relayed("payload_raw_value", "19", "name=hello+world%21", "hello+world%21\0"s),
        relayed("payload_after_first_equals", "7", "a=b&c=d", "b&c=d\0"s),
        relayed("payload_without_equals", "7", "novalue", "novalue\0"s),
        relayed("payload_only_equals", "1", "=", "\0"s),
        relayed("payload_short_body_padded_with_zeros", "10", "a=b", "b"s + std::string(8, '\0')),
        relayed("payload_zero_byte_hides_equals", "6", "ab\0c=d"s, "ab\0c=d\0"s),
        relayed("payload_large_in_pieces", std::to_string(big_form().size()), big_form(),
                big_value() + "\0"s)
            .in_pieces(65536, 5)
            .consumed(),
    };
}

std::vector<Row> reply_rows()
{
    const auto answered = [](const std::string &name, const PeerScript &script,
                             const std::string &out) {
        return request(name, post("3"), "a=b").with(script).gives(out, 0).relays("b\0"s);
    };
    const auto reply = [](const std::string &text) { return gwtest::replying(text); };
    const std::string at_limit = std::string(8192, 'x');
    return {
        answered("reply_http_redirects", reply("see http"), redirect("see http")),
        answered("reply_http_at_start", reply("http://a.example/"), redirect("http://a.example/")),
        answered("reply_http_in_middle", reply("go http now"), redirect("go http now")),
        answered("reply_http_at_end", reply("ends in http"), redirect("ends in http")),
        answered("reply_upper_case_is_page", reply("HTTP/1.0"), page("HTTP/1.0")),
        answered("reply_zero_first_byte_is_empty_page", reply("\0abc"s), page("")),
        answered("reply_ends_at_zero_byte", reply("abc\0http"s), page("abc")),
        answered("reply_format_directives_as_is", reply("%s%n%x"), page("%s%n%x")),
        answered("reply_redirect_header_injection", reply("http://x.example/\r\nSet-Cookie: a=b"),
                 redirect("http://x.example/Set-Cookie: a=b")),
        answered("reply_redirect_cr_lf_inside_and_at_end", reply("\rhttp://x/\ra\nb\r\n"),
                 redirect("http://x/ab")),
        answered("reply_first_receive_only",
                 gwtest::replying_in_pieces({"first piece", " and the rest"}), page("first piece")),
        answered("reply_over_capacity_truncated", reply(digits(9000)),
                 page(digits(9000).substr(0, 8192))),
        answered("reply_http_beyond_capacity_is_page", reply(at_limit + "http"), page(at_limit)),
        // The longest response of all: a redirect to a whole reply, 8263 bytes.
        answered("reply_http_at_capacity_is_the_longest_redirect",
                 reply(at_limit.substr(4) + "http"), redirect(at_limit.substr(4) + "http")),
    };
}

std::vector<Row> fault_rows()
{
    const auto big = [](const std::string &name) {
        return request(name, post(std::to_string(big_form().size())), big_form()).consumed();
    };
    const auto small = [](const std::string &name) { return request(name, post("3"), "a=b"); };
    return {
        small("backend_closes_without_reply")
            .with(gwtest::acting(Behaviour::close_without_reply))
            .gives(e500(), 0)
            .relays("b\0"s),
        small("backend_resets_after_reading")
            .with(gwtest::acting(Behaviour::reset_after_read))
            .gives(e500(), 0)
            .relays("b\0"s),
        big("backend_closes_at_once_large_body")
            .with(gwtest::acting(Behaviour::close_at_once))
            .gives(e500(), 0)
            .relays("", false),
        big("backend_resets_at_once_large_body")
            .with(gwtest::acting(Behaviour::reset_at_once))
            .gives(e500(), 0)
            .relays("", false),
        small("no_listener").gives(e500(), 1),
        big("no_listener_large_body_consumed").gives(e500(), 1),
    };
}

std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Method, GatewayCase, testing::ValuesIn(method_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Length, GatewayCase, testing::ValuesIn(length_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Payload, GatewayCase, testing::ValuesIn(payload_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Reply, GatewayCase, testing::ValuesIn(reply_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Fault, GatewayCase, testing::ValuesIn(fault_rows()), row_name);

} // namespace

namespace
{

// The count of loopback source addresses that the gateway's connector plans from this network
// namespace's settings, worked out here from the same two files.
long sysctl_number(const char *path, int field)
{
    std::ifstream file(path);
    long value = 0;
    for (int i = 0; i <= field; ++i)
        file >> value;
    return value;
}

std::uint32_t planned_sources()
{
    const long ports = sysctl_number("/proc/sys/net/ipv4/ip_local_port_range", 1) -
                       sysctl_number("/proc/sys/net/ipv4/ip_local_port_range", 0) + 1;
    const long fits = sysctl_number("/proc/sys/net/ipv4/tcp_max_tw_buckets", 0) / 8 * 7 / ports;
    return static_cast<std::uint32_t>(std::clamp(fits, 1L, 8L));
}

// The backend connection as the backend sees it: the request and its end in one segment (the
// SYN and the handshake's ACK, then the payload with the FIN; 4 when the FIN comes apart). A
// CGI process makes the plain connect: its peer is 127.0.0.1, which a backend that trusts
// 127.0.0.1 alone accepts. A responder's connections to an IPv4 loopback backend come from
// 127.0.0.1 .. 127.0.0.N in turn, unless the build turns its sources off; to any other
// backend, the connect of old (0 here: not IPv4).
class BackendConnection : public testing::TestWithParam<gwtest::Mode>
{
};

TEST_P(BackendConnection, OneSegmentAndSourcesInTurn)
{
    const bool loopback_v4 = std::string(gwtest::backend_address()).rfind("127.", 0) == 0;
    const bool in_turn = GetParam() == gwtest::Mode::fastcgi && gwtest::backend_sources();
    const std::uint32_t count = loopback_v4 && in_turn ? planned_sources() : 1;
    gwtest::ScriptedPeer peer(gwtest::replying("stored"));
    const int requests = static_cast<int>(2 * count + 2);
    if (GetParam() == gwtest::Mode::fastcgi) {
        gwtest::fcgi::Responder responder =
            gwtest::start_responder(gwtest::argument(0, "the gateway"));
        for (int i = 0; i < requests; ++i) {
            gwtest::BodyDelivery delivery;
            delivery.bytes = "k=value";
            EXPECT_EQ(gwtest::run_on_responder(responder, post("7"), delivery).out, page("stored"));
        }
        gwtest::expect_clean_stop(responder);
    } else {
        for (int i = 0; i < requests; ++i) {
            gwtest::BodyDelivery delivery;
            delivery.bytes = "k=value";
            EXPECT_EQ(gwtest::run_gateway(GetParam(), gwtest::argument(0, "the gateway"), post("7"),
                                          delivery)
                          .out,
                      page("stored"));
        }
    }
    const gwtest::PeerRecord record = peer.finish();
    ASSERT_EQ(record.sources.size(), static_cast<std::size_t>(requests));
    for (const std::uint32_t segments : record.segments_in)
        EXPECT_EQ(segments, 3U) << "segments until the request's end";
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        const std::uint32_t source = record.sources[i];
        if (!loopback_v4) {
            EXPECT_EQ(source, 0U);
            continue;
        }
        EXPECT_GE(source, 0x7F000001U);
        EXPECT_LE(source, 0x7F000000U + count) << "connection " << i;
        seen.insert(source);
        if (in_turn && i > 0) {
            EXPECT_EQ(source - 0x7F000001U, (record.sources[i - 1] - 0x7F000000U) % count)
                << "connection " << i << " takes the next source";
        }
    }
    if (loopback_v4) {
        EXPECT_EQ(seen.size(), count) << "sources used";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BackendConnection,
                         testing::Values(gwtest::Mode::cgi, gwtest::Mode::fastcgi),
                         [](const testing::TestParamInfo<gwtest::Mode> &mode) {
                             return std::string(gwtest::mode_name(mode.param));
                         });

} // namespace
