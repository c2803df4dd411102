// FastCGI codec: the bytes of version 1 records and of their name-value pairs, with no I/O. Owns
// every length check of the wire format: a header is decoded only from 8 bytes in hand, and the
// parameter reader takes its stream split anywhere, keeps the gateway's and refuses one too long.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t FCGI_HEADER_LENGTH = 8;
inline constexpr std::size_t FCGI_MAX_CONTENT = 65535;
inline constexpr std::size_t FCGI_MAX_PADDING = 255;
// The most one record can take: the buffer of a connection holds at least this.
inline constexpr std::size_t FCGI_MAX_RECORD =
    FCGI_HEADER_LENGTH + FCGI_MAX_CONTENT + FCGI_MAX_PADDING;

inline constexpr std::uint8_t FCGI_VERSION_1 = 1;

enum FcgiType : std::uint8_t {
    FCGI_BEGIN_REQUEST = 1,
    FCGI_ABORT_REQUEST = 2,
    FCGI_END_REQUEST = 3,
    FCGI_PARAMS = 4,
    FCGI_STDIN = 5,
    FCGI_STDOUT = 6,
    FCGI_STDERR = 7,
    FCGI_DATA = 8,
    FCGI_GET_VALUES = 9,
    FCGI_GET_VALUES_RESULT = 10,
    FCGI_UNKNOWN_TYPE = 11,
};

inline constexpr std::uint16_t FCGI_RESPONDER = 1;
inline constexpr std::uint8_t FCGI_KEEP_CONN = 1;

enum FcgiProtocolStatus : std::uint8_t {
    FCGI_REQUEST_COMPLETE = 0,
    FCGI_CANT_MPX_CONN = 1,
    FCGI_OVERLOADED = 2,
    FCGI_UNKNOWN_ROLE = 3,
};

struct RecordHeader {
    std::uint8_t version;
    std::uint8_t type;
    std::uint16_t request_id;
    std::uint16_t content_length;
    std::uint8_t padding_length;
};

// The header in the first FCGI_HEADER_LENGTH bytes of in; the caller checks the version.
RecordHeader decode_header(const unsigned char *in);

// What the first `have` bytes of a stream hold: a whole record (its header in *header), the
// start of one, or a header whose version is not 1, past which nothing can be trusted.
enum class Scan : std::uint8_t { whole, partial, bad };
Scan scan_record(const unsigned char *in, std::size_t have, RecordHeader *header);

// The bytes of a record with this header: header, content and padding.
inline std::size_t record_length(const RecordHeader &header)
{
    return FCGI_HEADER_LENGTH + header.content_length + header.padding_length;
}

// Writes a header of this type, id and content length (no padding) to out[0, 8).
void encode_header(unsigned char *out, std::uint8_t type, std::uint16_t request_id,
                   std::uint16_t content_length);

// Writes a whole FCGI_END_REQUEST record (16 bytes) to out.
inline constexpr std::size_t FCGI_END_RECORD_LENGTH = FCGI_HEADER_LENGTH + 8;
void encode_end_request(unsigned char *out, std::uint16_t request_id, std::uint32_t app_status,
                        std::uint8_t protocol_status);

// Writes a whole FCGI_UNKNOWN_TYPE record (16 bytes) to out.
inline constexpr std::size_t FCGI_UNKNOWN_TYPE_LENGTH = FCGI_HEADER_LENGTH + 8;
void encode_unknown_type(unsigned char *out, std::uint8_t type);

// The content of a FCGI_BEGIN_REQUEST record.
struct BeginRequest {
    std::uint16_t role;
    std::uint8_t flags;
};
// False unless the content is the record's 8 bytes.
bool decode_begin_request(const unsigned char *content, std::size_t length, BeginRequest *begin);

// Writes the FCGI_GET_VALUES_RESULT record for a FCGI_GET_VALUES content to out (room for
// FCGI_VALUES_RESULT_CAPACITY bytes): the values of the names asked for that the gateway knows,
// once each, in the order asked. Returns the record's length, or 0 when the content is not a
// well-formed sequence of pairs.
inline constexpr std::size_t FCGI_VALUES_RESULT_CAPACITY = 128;
std::size_t answer_get_values(const unsigned char *content, std::size_t length, unsigned max_conns,
                              unsigned max_reqs, unsigned char *out);

// The longest value kept: the kernel's limit on one environment string (MAX_ARG_STRLEN,
// 128 KiB with its terminating zero), so every value that CGI mode can receive is taken too.
inline constexpr std::size_t PARAM_VALUE_CAPACITY = std::size_t{128} * 1024;
// The most bytes of name-value pairs one request may send. Web servers send the request's
// headers and a few dozen variables, far below this; past it the stream is hostile or broken.
inline constexpr std::size_t PARAMS_STREAM_LIMIT = std::size_t{1024} * 1024;

// Room for a kept value's reduced text and its terminating zero: a sign and 20 digits.
inline constexpr std::size_t KEPT_TEXT_CAPACITY = 24;

// One kept parameter, set once its first occurrence has been read whole. Only what the request
// flow reads of it is kept, so a connection needs no room for a value of 128 KiB: `length` is
// the whole value's, and `text` (zero-terminated) holds the method's first bytes, or the
// length's number as strtol reads it in base 10: the leading white space dropped, the sign, and
// the digits without their leading zeros (at most 20: past 19 it is out of range either way),
// up to the first other byte.
struct KeptValue {
    bool set;
    std::size_t length;
    std::size_t kept; // bytes of text so far
    // The length's reduction: 0 in the leading white space, 1 after the sign or in the zeros,
    // 2 in the significant digits, 3 past the number.
    std::uint8_t stage;
    char text[KEPT_TEXT_CAPACITY];
};

// The parameters kept. The two that only a web server's configuration can set (a client's
// headers arrive as HTTP_*) mark a request the responder answers itself: of them only the
// length is kept, since their presence and a non-empty value are all that counts.
enum class KeptName : std::uint8_t {
    request_method,
    content_length,
    gateway_status,
    gateway_ping,
    none
};

// The state of one request's parameter stream between pieces.
struct ParamReader {
    enum class Step : std::uint8_t { name_length, value_length, name, value } step;
    std::uint8_t length_bytes; // bytes of the current length read so far
    std::uint8_t length_size;  // 1 or 4, known from its first byte
    std::uint32_t length_value;
    std::uint32_t name_length;
    std::uint32_t value_length;
    std::uint32_t done; // bytes of the current name or value read so far
    // Kept names that the name read so far could still be; decided when the name is whole.
    std::uint8_t candidates;
    KeptName keeping; // the value being read is kept there
    std::size_t total;
    KeptValue request_method;
    KeptValue content_length;
    KeptValue gateway_status;
    KeptValue gateway_ping;
};

// Empties the reader for a new request.
void reset_params(ParamReader *reader);

// Takes the next piece of the stream; false when it breaks the stream's bounds or form.
bool feed_params(ParamReader *reader, const unsigned char *data, std::size_t length);

// True when the stream may end here: between two pairs.
bool params_complete(const ParamReader &reader);
