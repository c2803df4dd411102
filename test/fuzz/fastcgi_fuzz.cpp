// libFuzzer harness: arbitrary bytes as a connection's input, cut into records and decoded as
// the responder decodes them; the sanitizers catch any read or write out of bounds.
#include "fastcgi_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// The parameter reader is large and lives as long as the process, as in the responder.
ParamReader *reader()
{
    static auto *params = static_cast<ParamReader *>(std::calloc(1, sizeof(ParamReader)));
    return params;
}

[[noreturn]] void broken(const char *what)
{
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
}

void check_kept(const KeptValue &value)
{
    if (value.set && (value.length >= PARAM_VALUE_CAPACITY || value.text[value.length] != '\0'))
        broken("kept value unterminated or too long");
}

// PARAMS content, fed in two pieces cut where the record's padding says, as a server may
// split a pair across records at any byte; false when the reader refused it.
bool feed_in_pieces(ParamReader *params, const unsigned char *content, std::size_t length,
                    std::size_t cut)
{
    cut %= length + 1;
    return feed_params(params, content, cut) && feed_params(params, content + cut, length - cut);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ParamReader *params = reader();
    reset_params(params);
    bool params_open = true;
    std::size_t at = 0;
    RecordHeader header{};
    while (scan_record(data + at, size - at, &header) == Scan::whole) {
        const unsigned char *content = data + at + FCGI_HEADER_LENGTH;
        if (record_length(header) > size - at)
            broken("whole record past the input");
        switch (header.type) {
        case FCGI_BEGIN_REQUEST: {
            BeginRequest begin{};
            if (decode_begin_request(content, header.content_length, &begin))
                reset_params(params);
            params_open = true;
            break;
        }
        case FCGI_PARAMS:
            if (!params_open)
                break;
            if (header.content_length == 0) {
                (void)params_complete(*params);
                params_open = false;
            } else {
                // A refusal ends the connection in the responder: nothing more is fed.
                params_open =
                    feed_in_pieces(params, content, header.content_length, header.padding_length);
                if (params->total > PARAMS_STREAM_LIMIT)
                    broken("parameter stream past its bound");
            }
            check_kept(params->request_method);
            check_kept(params->content_length);
            break;
        case FCGI_GET_VALUES: {
            unsigned char out[FCGI_VALUES_RESULT_CAPACITY];
            const std::size_t length = answer_get_values(content, header.content_length, 64, 64, out);
            if (length > sizeof out || (length != 0 && length < FCGI_HEADER_LENGTH))
                broken("GET_VALUES result out of its buffer");
            if (length != 0) {
                const RecordHeader result = decode_header(out);
                if (record_length(result) != length)
                    broken("GET_VALUES result length");
            }
            break;
        }
        default:
            break;
        }
        at += record_length(header);
    }
    return 0;
}
