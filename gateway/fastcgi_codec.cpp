// Decoding and encoding of FastCGI records and name-value pairs.
#include "fastcgi_codec.h"

#include <cstdio>
#include <cstring>

namespace
{

struct Name {
    const char *text;
    std::size_t length;
};
// In KeptName's order.
constexpr Name KEPT_NAMES[] = {
    {"REQUEST_METHOD", 14}, {"CONTENT_LENGTH", 14}, {"GATEWAY_STATUS", 14}, {"GATEWAY_PING", 12}};
constexpr std::size_t KEPT_COUNT = sizeof KEPT_NAMES / sizeof KEPT_NAMES[0];
static_assert(KEPT_COUNT == static_cast<std::size_t>(KeptName::none));

void put16(unsigned char *out, std::uint16_t value)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value & 0xff);
}

KeptValue *kept_value(ParamReader *reader, KeptName name)
{
    switch (name) {
    case KeptName::request_method:
        return &reader->request_method;
    case KeptName::content_length:
        return &reader->content_length;
    case KeptName::gateway_status:
        return &reader->gateway_status;
    case KeptName::gateway_ping:
    case KeptName::none:
        break;
    }
    return &reader->gateway_ping;
}

// Takes one byte of a length; true once the length is whole, in reader->length_value.
bool length_byte(ParamReader *reader, unsigned char byte)
{
    if (reader->length_bytes == 0) {
        reader->length_size = (byte & 0x80) != 0 ? 4 : 1;
        reader->length_value = byte & 0x7fU;
    } else {
        reader->length_value = (reader->length_value << 8) | byte;
    }
    return ++reader->length_bytes == reader->length_size;
}

// The kept names as long as the name about to be read.
std::uint8_t same_length(std::uint32_t length)
{
    std::uint8_t candidates = 0;
    for (std::size_t i = 0; i < KEPT_COUNT; ++i) {
        if (KEPT_NAMES[i].length == length)
            candidates |= static_cast<std::uint8_t>(1U << i);
    }
    return candidates;
}

// Narrows the candidates by the name bytes at offset reader->done.
void match_name(ParamReader *reader, const unsigned char *data, std::size_t count)
{
    for (std::size_t i = 0; i < KEPT_COUNT; ++i) {
        const auto bit = static_cast<std::uint8_t>(1U << i);
        if ((reader->candidates & bit) != 0 &&
            std::memcmp(KEPT_NAMES[i].text + reader->done, data, count) != 0)
            reader->candidates &= static_cast<std::uint8_t>(~bit);
    }
}

// The name is whole: choose where its value goes, if anywhere.
bool start_value(ParamReader *reader)
{
    reader->keeping = KeptName::none;
    for (std::size_t i = 0; i < KEPT_COUNT; ++i) {
        const auto name = static_cast<KeptName>(i);
        if ((reader->candidates & (1U << i)) != 0 && !kept_value(reader, name)->set)
            reader->keeping = name;
    }
    if (reader->keeping != KeptName::none) {
        // A kept value that CGI mode could never receive ends the stream.
        if (reader->value_length >= PARAM_VALUE_CAPACITY)
            return false;
        KeptValue *value = kept_value(reader, reader->keeping);
        value->kept = 0;
        value->stage = 0;
    }
    reader->done = 0;
    reader->step = ParamReader::Step::value;
    return true;
}

// The method's first bytes, as many as there is room for: with the whole length they tell
// whether it is exactly "POST".
void keep_method(KeptValue *value, const unsigned char *data, std::size_t count)
{
    for (std::size_t i = 0; i < count && value->kept < KEPT_TEXT_CAPACITY - 1; ++i)
        value->text[value->kept++] = static_cast<char>(data[i]);
}

// The length's bytes reduced to what strtol reads of them in base 10 (see KeptValue): its white
// space is that of the C locale, and a zero byte ends the number as it ends an environment
// string.
void keep_length(KeptValue *value, const unsigned char *data, std::size_t count)
{
    for (std::size_t i = 0; i < count && value->stage < 3; ++i) {
        const unsigned char c = data[i];
        const bool digit = c >= '0' && c <= '9';
        if (value->stage == 0 && (c == ' ' || (c >= '\t' && c <= '\r')))
            continue;
        if (value->stage == 0 && (c == '+' || c == '-')) {
            value->text[value->kept++] = static_cast<char>(c);
            value->stage = 1;
        } else if (!digit) {
            value->stage = 3;
        } else if (value->stage < 2 && c == '0') {
            value->stage = 1;
        } else {
            value->stage = 2;
            if (value->kept < KEPT_TEXT_CAPACITY - 1)
                value->text[value->kept++] = static_cast<char>(c);
        }
    }
}

void end_value(ParamReader *reader)
{
    if (reader->keeping != KeptName::none) {
        KeptValue *value = kept_value(reader, reader->keeping);
        value->text[value->kept] = '\0';
        value->length = reader->value_length;
        value->set = true;
    }
    reader->step = ParamReader::Step::name_length;
    reader->length_bytes = 0;
}

} // namespace

RecordHeader decode_header(const unsigned char *in)
{
    RecordHeader header{};
    header.version = in[0];
    header.type = in[1];
    header.request_id = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
    header.content_length = static_cast<std::uint16_t>((in[4] << 8) | in[5]);
    header.padding_length = in[6];
    return header;
}

Scan scan_record(const unsigned char *in, std::size_t have, RecordHeader *header)
{
    if (have < FCGI_HEADER_LENGTH)
        return Scan::partial;
    *header = decode_header(in);
    if (header->version != FCGI_VERSION_1)
        return Scan::bad;
    return have >= record_length(*header) ? Scan::whole : Scan::partial;
}

void encode_header(unsigned char *out, std::uint8_t type, std::uint16_t request_id,
                   std::uint16_t content_length)
{
    out[0] = FCGI_VERSION_1;
    out[1] = type;
    put16(out + 2, request_id);
    put16(out + 4, content_length);
    out[6] = 0;
    out[7] = 0;
}

void encode_end_request(unsigned char *out, std::uint16_t request_id, std::uint32_t app_status,
                        std::uint8_t protocol_status)
{
    encode_header(out, FCGI_END_REQUEST, request_id, 8);
    out[8] = static_cast<unsigned char>(app_status >> 24);
    out[9] = static_cast<unsigned char>((app_status >> 16) & 0xff);
    out[10] = static_cast<unsigned char>((app_status >> 8) & 0xff);
    out[11] = static_cast<unsigned char>(app_status & 0xff);
    out[12] = protocol_status;
    std::memset(out + 13, 0, 3);
}

void encode_unknown_type(unsigned char *out, std::uint8_t type)
{
    encode_header(out, FCGI_UNKNOWN_TYPE, 0, 8);
    out[8] = type;
    std::memset(out + 9, 0, 7);
}

bool decode_begin_request(const unsigned char *content, std::size_t length, BeginRequest *begin)
{
    if (length != 8)
        return false;
    begin->role = static_cast<std::uint16_t>((content[0] << 8) | content[1]);
    begin->flags = content[2];
    return true;
}

std::size_t answer_get_values(const unsigned char *content, std::size_t length, unsigned max_conns,
                              unsigned max_reqs, unsigned char *out)
{
    char conns[12];
    char reqs[12];
    std::snprintf(conns, sizeof conns, "%u", max_conns);
    std::snprintf(reqs, sizeof reqs, "%u", max_reqs);
    const Name known[] = {{"FCGI_MAX_CONNS", 14}, {"FCGI_MAX_REQS", 13}, {"FCGI_MPXS_CONNS", 15}};
    const char *values[] = {conns, reqs, "1"};
    bool answered[3] = {};
    std::size_t at = FCGI_HEADER_LENGTH;
    std::size_t i = 0;
    // 1. Each pair: two lengths of one or four bytes, then the name and the value, all within
    // the content.
    while (i < length) {
        std::uint32_t lengths[2];
        for (std::uint32_t &field : lengths) {
            if (i >= length)
                return 0;
            if ((content[i] & 0x80) == 0) {
                field = content[i++];
            } else {
                if (length - i < 4)
                    return 0;
                field = (static_cast<std::uint32_t>(content[i] & 0x7f) << 24) |
                        (static_cast<std::uint32_t>(content[i + 1]) << 16) |
                        (static_cast<std::uint32_t>(content[i + 2]) << 8) | content[i + 3];
                i += 4;
            }
        }
        if (lengths[0] > length - i || lengths[1] > length - i - lengths[0])
            return 0;
        // 2. A known name asked for the first time gets its value; others are left out.
        for (std::size_t k = 0; k < 3; ++k) {
            if (!answered[k] && lengths[0] == known[k].length &&
                std::memcmp(content + i, known[k].text, known[k].length) == 0) {
                answered[k] = true;
                const std::size_t value_length = std::strlen(values[k]);
                out[at++] = static_cast<unsigned char>(known[k].length);
                out[at++] = static_cast<unsigned char>(value_length);
                std::memcpy(out + at, known[k].text, known[k].length);
                at += known[k].length;
                std::memcpy(out + at, values[k], value_length);
                at += value_length;
            }
        }
        i += lengths[0] + lengths[1];
    }
    // 3. The header, now that the content's length is known.
    encode_header(out, FCGI_GET_VALUES_RESULT, 0,
                  static_cast<std::uint16_t>(at - FCGI_HEADER_LENGTH));
    return at;
}

void reset_params(ParamReader *reader)
{
    reader->step = ParamReader::Step::name_length;
    reader->length_bytes = 0;
    reader->total = 0;
    reader->request_method.set = false;
    reader->content_length.set = false;
    reader->gateway_status.set = false;
    reader->gateway_ping.set = false;
}

bool feed_params(ParamReader *reader, const unsigned char *data, std::size_t length)
{
    if (length > PARAMS_STREAM_LIMIT - reader->total)
        return false;
    reader->total += length;
    std::size_t i = 0;
    while (i < length) {
        switch (reader->step) {
        case ParamReader::Step::name_length:
            if (length_byte(reader, data[i++])) {
                reader->name_length = reader->length_value;
                reader->length_bytes = 0;
                reader->step = ParamReader::Step::value_length;
            }
            break;
        case ParamReader::Step::value_length:
            if (length_byte(reader, data[i++])) {
                reader->value_length = reader->length_value;
                reader->done = 0;
                reader->candidates = same_length(reader->name_length);
                reader->step = ParamReader::Step::name;
                if (reader->name_length == 0 && !start_value(reader))
                    return false;
                if (reader->step == ParamReader::Step::value && reader->value_length == 0)
                    end_value(reader);
            }
            break;
        case ParamReader::Step::name: {
            const std::size_t left = reader->name_length - reader->done;
            const std::size_t take = left < length - i ? left : length - i;
            match_name(reader, data + i, take);
            reader->done += static_cast<std::uint32_t>(take);
            i += take;
            if (reader->done == reader->name_length) {
                if (!start_value(reader))
                    return false;
                if (reader->value_length == 0)
                    end_value(reader);
            }
            break;
        }
        case ParamReader::Step::value: {
            const std::size_t left = reader->value_length - reader->done;
            const std::size_t take = left < length - i ? left : length - i;
            if (reader->keeping == KeptName::request_method)
                keep_method(&reader->request_method, data + i, take);
            else if (reader->keeping == KeptName::content_length)
                keep_length(&reader->content_length, data + i, take);
            reader->done += static_cast<std::uint32_t>(take);
            i += take;
            if (reader->done == reader->value_length)
                end_value(reader);
            break;
        }
        }
    }
    return true;
}

bool params_complete(const ParamReader &reader)
{
    return reader.step == ParamReader::Step::name_length && reader.length_bytes == 0;
}
