// The FastCGI codec on byte strings: record scanning, the parameter stream, the small records.
#include "fastcgi_codec.h"
#include "request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

// A name or value length as the wire carries it: one byte below 128 unless `wide`, else four
// with the high bit set.
std::string length_bytes(std::size_t n, bool wide = false)
{
    if (n < 128 && !wide)
        return std::string(1, static_cast<char>(n));
    const auto v = static_cast<std::uint32_t>(n) | 0x80000000U;
    return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
            static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

std::string pair(const std::string &name, const std::string &value, bool wide = false)
{
    return length_bytes(name.size(), wide) + length_bytes(value.size(), wide) + name + value;
}

std::unique_ptr<ParamReader> new_reader()
{
    auto reader = std::make_unique<ParamReader>();
    reset_params(reader.get());
    return reader;
}

bool feed(ParamReader *reader, const std::string &bytes)
{
    return feed_params(reader, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// A kept value as the test sees it: "<unset>" or the text kept of it.
std::string kept(const KeptValue &value)
{
    return value.set ? std::string(value.text) : "<unset>";
}

// Of the two marks of a request the responder answers itself only the length is kept.
std::string kept_length(const KeptValue &value)
{
    return value.set ? std::to_string(value.length) : "<unset>";
}

struct StreamRow {
    const char *what;
    std::string stream;
    std::string method;
    std::string length;
    std::string status = "<unset>"; // GATEWAY_STATUS's length
    std::string ping = "<unset>";   // GATEWAY_PING's length
};

const std::string PADDED_LENGTH = std::string(300, ' ') + "42";

const StreamRow STREAMS[] = {
    {"one_byte_lengths", pair("REQUEST_METHOD", "POST") + pair("CONTENT_LENGTH", "12"), "POST",
     "12"},
    {"four_byte_lengths_even_for_short_ones",
     pair("CONTENT_LENGTH", "7", true) + pair("REQUEST_METHOD", "POST", true), "POST", "7"},
    {"long_values_around_kept_ones",
     pair("HTTP_COOKIE", std::string(200, 'c')) + pair("CONTENT_LENGTH", PADDED_LENGTH) +
         pair(std::string(130, 'N'), "v") + pair("REQUEST_METHOD", "PUT"),
     "PUT", "42"},
    {"first_occurrence_wins",
     pair("REQUEST_METHOD", "GET") + pair("REQUEST_METHOD", "POST") + pair("CONTENT_LENGTH", "1") +
         pair("CONTENT_LENGTH", "2"),
     "GET", "1"},
    {"empty_values_are_set", pair("REQUEST_METHOD", "") + pair("CONTENT_LENGTH", ""), "", ""},
    {"near_names_are_skipped",
     pair("REQUEST_METHO", "POST") + pair("REQUEST_METHODS", "POST") +
         pair("request_method", "POST") + pair("", "POST") + pair("CONTENT_LENGTH\0"s, "5") +
         pair("XCONTENT_LENGTH", "5"),
     "<unset>", "<unset>"},
    {"no_pairs_at_all", "", "<unset>", "<unset>"},
    {"status_and_ping_among_the_others",
     pair("GATEWAY_PING", "yes") + pair("REQUEST_METHOD", "GET") +
         pair("GATEWAY_STATUS", std::string(300, 's')) + pair("GATEWAY_PING", "") +
         pair("CONTENT_LENGTH", "0"),
     "GET", "", "300", "3"},
    {"empty_status_is_set_empty", pair("GATEWAY_STATUS", ""), "<unset>", "<unset>", "0"},
    {"a_clients_header_is_no_mark",
     pair("HTTP_GATEWAY_STATUS", "1") + pair("HTTP_GATEWAY_PING", "1") +
         pair("GATEWAY_STATU", "1") + pair("GATEWAY_PINGS", "1") + pair("gateway_status", "1"),
     "<unset>", "<unset>"},
};

class ParamStream : public testing::TestWithParam<StreamRow>
{
};

TEST_P(ParamStream, KeepsTheFirstOfEachNameAtEverySplit)
{
    const StreamRow &row = GetParam();
    auto reader = new_reader();
    // Whole, then in two pieces split at every byte, then a byte at a time: all the same.
    for (std::size_t split = 0; split <= row.stream.size() + 1; ++split) {
        reset_params(reader.get());
        if (split <= row.stream.size()) {
            ASSERT_TRUE(feed(reader.get(), row.stream.substr(0, split)));
            ASSERT_TRUE(feed(reader.get(), row.stream.substr(split)));
        } else {
            for (const char byte : row.stream)
                ASSERT_TRUE(feed(reader.get(), std::string(1, byte)));
        }
        EXPECT_TRUE(params_complete(*reader)) << "split " << split;
        EXPECT_EQ(kept(reader->request_method), row.method) << "split " << split;
        EXPECT_EQ(kept(reader->content_length), row.length) << "split " << split;
        EXPECT_EQ(kept_length(reader->gateway_status), row.status) << "split " << split;
        EXPECT_EQ(kept_length(reader->gateway_ping), row.ping) << "split " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, ParamStream, testing::ValuesIn(STREAMS),
                         [](const testing::TestParamInfo<StreamRow> &row) {
                             return std::string(row.param.what);
                         });

// The length is kept reduced to what strtol reads of it, so that a value of any length the
// kernel allows needs no room: the reduction must read as the whole value reads, up to its
// first zero byte as getenv would give it.
TEST(ParamStream, KeptLengthReadsAsTheWholeValue)
{
    const std::string texts[] = {
        "12",
        "  +7",
        "\t\n\v\f\r 9",
        "-3",
        "0",
        "-0",
        "+0",
        std::string(40, '0') + "42",
        "9223372036854775807",
        "9223372036854775808",
        std::string(30, '0') + "9223372036854775807",
        std::string(20, '9'),
        std::string("1").append(30, '0'),
        "-9223372036854775808",
        std::string("-").append(25, '9'),
        "12abc",
        "1 2",
        "+-5",
        "+ 5",
        "",
        "   ",
        "abc",
        "0x10",
        "5\0"
        "7"s,
        "\0"
        "5"s,
        std::string("+").append(50, '0').append("1"),
        std::string(300, ' ') + "42 ",
        "\x85"
        "5",
        "7\xa0",
    };
    auto reader = new_reader();
    for (const std::string &text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::int64_t whole = 0;
        const bool whole_valid = parse_declared_length(text.c_str(), &whole);
        for (const bool bytewise : {false, true}) {
            reset_params(reader.get());
            const std::string stream = pair("CONTENT_LENGTH", text);
            if (bytewise) {
                for (const char byte : stream)
                    ASSERT_TRUE(feed(reader.get(), std::string(1, byte)));
            } else {
                ASSERT_TRUE(feed(reader.get(), stream));
            }
            ASSERT_TRUE(reader->content_length.set);
            EXPECT_EQ(reader->content_length.length, text.size());
            std::int64_t reduced = 0;
            EXPECT_EQ(parse_declared_length(reader->content_length.text, &reduced), whole_valid);
            EXPECT_EQ(reduced, whole);
        }
    }
}

TEST(ParamStream, EndsOnlyBetweenPairs)
{
    const std::string stream = pair("REQUEST_METHOD", "POST", true);
    auto reader = new_reader();
    // Every cut inside the pair: in a length, in the name, in the value.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        reset_params(reader.get());
        ASSERT_TRUE(feed(reader.get(), stream.substr(0, cut)));
        EXPECT_FALSE(params_complete(*reader)) << "cut " << cut;
        EXPECT_FALSE(reader->request_method.set) << "cut " << cut;
    }
}

TEST(ParamStream, KeptValueBoundIsTheEnvironmentStringLimit)
{
    auto reader = new_reader();
    const std::string longest(PARAM_VALUE_CAPACITY - 1, '7');
    ASSERT_TRUE(feed(reader.get(), pair("CONTENT_LENGTH", longest)));
    EXPECT_EQ(reader->content_length.length, longest.size());

    // One byte more is refused as soon as its length is read, whatever follows.
    reset_params(reader.get());
    EXPECT_FALSE(feed(reader.get(),
                      length_bytes(14) + length_bytes(PARAM_VALUE_CAPACITY) + "CONTENT_LENGTH"));
    // The same length under a name that is not kept is only skipped.
    reset_params(reader.get());
    EXPECT_TRUE(feed(reader.get(), pair("HTTP_X", std::string(PARAM_VALUE_CAPACITY, 'x'))));
    EXPECT_TRUE(params_complete(*reader));
}

TEST(ParamStream, WholeStreamIsBounded)
{
    // A name length of 2^31 - 1 is skipped byte by byte, but never past the stream's bound.
    auto reader = new_reader();
    const std::string huge_name = "\xff\xff\xff\xff\x01";
    ASSERT_TRUE(feed(reader.get(), huge_name));
    const std::string filler(64 * 1024, 'n');
    std::size_t fed = huge_name.size();
    while (fed + filler.size() <= PARAMS_STREAM_LIMIT) {
        ASSERT_TRUE(feed(reader.get(), filler));
        fed += filler.size();
    }
    EXPECT_TRUE(feed(reader.get(), filler.substr(0, PARAMS_STREAM_LIMIT - fed)));
    EXPECT_FALSE(feed(reader.get(), "n"));

    // Well-formed pairs count the same.
    reset_params(reader.get());
    const std::string big = pair("HTTP_X", std::string(PARAMS_STREAM_LIMIT - 11, 'x'));
    ASSERT_EQ(big.size(), PARAMS_STREAM_LIMIT);
    EXPECT_TRUE(feed(reader.get(), big));
    EXPECT_FALSE(feed(reader.get(), pair("", "")));
}

std::string header(std::uint8_t version, std::uint8_t type, std::uint16_t id, std::uint16_t content,
                   std::uint8_t padding)
{
    return {static_cast<char>(version),      static_cast<char>(type),
            static_cast<char>(id >> 8),      static_cast<char>(id & 0xff),
            static_cast<char>(content >> 8), static_cast<char>(content & 0xff),
            static_cast<char>(padding),      '\x00'};
}

struct ScanRow {
    const char *what;
    std::string bytes;
    Scan expected;
    std::size_t length; // record_length when whole
};

const ScanRow SCANS[] = {
    {"nothing", "", Scan::partial, 0},
    {"truncated_header", header(1, FCGI_STDIN, 1, 0, 0).substr(0, 7), Scan::partial, 0},
    {"empty_record", header(1, FCGI_STDIN, 1, 0, 0), Scan::whole, 8},
    {"content_and_padding", header(1, FCGI_PARAMS, 1, 5, 3) + "abcde" + "ppp" + "next", Scan::whole,
     16},
    {"padding_missing", header(1, FCGI_PARAMS, 1, 5, 3) + "abcde" + "pp", Scan::partial, 0},
    {"content_past_the_end", header(1, FCGI_STDIN, 1, 65535, 255) + "abc", Scan::partial, 0},
    {"longest_record",
     header(1, FCGI_STDIN, 1, 65535, 255) + std::string(FCGI_MAX_CONTENT + FCGI_MAX_PADDING, 's'),
     Scan::whole, FCGI_MAX_RECORD},
    {"version_0", header(0, FCGI_STDIN, 1, 0, 0), Scan::bad, 0},
    {"version_2_before_its_content", header(2, FCGI_STDIN, 1, 100, 0), Scan::bad, 0},
    {"version_255", header(255, FCGI_BEGIN_REQUEST, 1, 8, 0) + std::string(8, '\0'), Scan::bad, 0},
};

class RecordScan : public testing::TestWithParam<ScanRow>
{
};

TEST_P(RecordScan, TellsWholeFromPartialAndBad)
{
    const ScanRow &row = GetParam();
    RecordHeader found{};
    const Scan scan = scan_record(reinterpret_cast<const unsigned char *>(row.bytes.data()),
                                  row.bytes.size(), &found);
    EXPECT_EQ(scan, row.expected);
    if (scan == Scan::whole) {
        EXPECT_EQ(record_length(found), row.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, RecordScan, testing::ValuesIn(SCANS),
                         [](const testing::TestParamInfo<ScanRow> &row) {
                             return std::string(row.param.what);
                         });

TEST(RecordHeader, FieldsAreBigEndian)
{
    const std::string bytes = header(1, FCGI_PARAMS, 0x1234, 0xabcd, 0x7f);
    const RecordHeader h = decode_header(reinterpret_cast<const unsigned char *>(bytes.data()));
    EXPECT_EQ(h.type, FCGI_PARAMS);
    EXPECT_EQ(h.request_id, 0x1234);
    EXPECT_EQ(h.content_length, 0xabcd);
    EXPECT_EQ(h.padding_length, 0x7f);

    unsigned char end[FCGI_END_RECORD_LENGTH];
    encode_end_request(end, 0x0102, 0x01020304, FCGI_UNKNOWN_ROLE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(end), sizeof end),
              header(1, FCGI_END_REQUEST, 0x0102, 8, 0) + "\x01\x02\x03\x04\x03"s +
                  std::string(3, '\0'));
}

TEST(BeginRequest, TakesExactlyEightBytes)
{
    const std::string content = "\x00\x01\x01\x00\x00\x00\x00\x00"s;
    const auto *bytes = reinterpret_cast<const unsigned char *>(content.data());
    BeginRequest begin{};
    ASSERT_TRUE(decode_begin_request(bytes, 8, &begin));
    EXPECT_EQ(begin.role, FCGI_RESPONDER);
    EXPECT_EQ(begin.flags, FCGI_KEEP_CONN);
    EXPECT_FALSE(decode_begin_request(bytes, 7, &begin));
    EXPECT_FALSE(decode_begin_request(bytes, 0, &begin));
}

struct ValuesRow {
    const char *what;
    std::string asked;
    std::string answered; // the result's content; "<refused>" when the request is malformed
};

const ValuesRow VALUES[] = {
    {"all_three",
     pair("FCGI_MPXS_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MAX_CONNS", ""),
     pair("FCGI_MPXS_CONNS", "1") + pair("FCGI_MAX_REQS", "9000") + pair("FCGI_MAX_CONNS", "64")},
    {"unknown_and_repeated_names_left_out",
     pair("FCGI_OTHER", "") + pair("FCGI_MAX_REQS", "x") + pair("FCGI_MAX_REQS", "", true) +
         pair("FCGI_MAX", ""),
     pair("FCGI_MAX_REQS", "9000")},
    {"nothing_asked", "", ""},
    {"name_past_the_end", length_bytes(20) + length_bytes(0) + "FCGI_MAX_REQS", "<refused>"},
    {"four_byte_length_cut", "\x80\x00"s, "<refused>"},
    {"value_length_missing", length_bytes(1), "<refused>"},
    {"huge_value_length", pair("FCGI_MAX_REQS", "") + "\x01\xff\xff\xff\xff"s + "n", "<refused>"},
};

class GetValues : public testing::TestWithParam<ValuesRow>
{
};

TEST_P(GetValues, AnswersTheKnownNamesAsked)
{
    const ValuesRow &row = GetParam();
    unsigned char out[FCGI_VALUES_RESULT_CAPACITY];
    const std::size_t length = answer_get_values(
        reinterpret_cast<const unsigned char *>(row.asked.data()), row.asked.size(), 64, 9000, out);
    if (row.answered == "<refused>") {
        EXPECT_EQ(length, 0U);
        return;
    }
    ASSERT_GE(length, FCGI_HEADER_LENGTH);
    const std::string record(reinterpret_cast<char *>(out), length);
    EXPECT_EQ(record, header(1, FCGI_GET_VALUES_RESULT, 0,
                             static_cast<std::uint16_t>(row.answered.size()), 0) +
                          row.answered);
}

INSTANTIATE_TEST_SUITE_P(Codec, GetValues, testing::ValuesIn(VALUES),
                         [](const testing::TestParamInfo<ValuesRow> &row) {
                             return std::string(row.param.what);
                         });

} // namespace
