// Decodes a request and composes the answer text for it.
#include "answer.h"

namespace
{

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Form decoding: '+' is a space, %XX a byte. False with *bad_at set to the offset of the '%'
// of the first malformed escape.
bool percent_decode(std::string_view text, std::string *decoded, std::size_t *bad_at)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded->push_back(' ');
        } else if (c != '%') {
            decoded->push_back(c);
        } else {
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *bad_at = i;
                return false;
            }
            decoded->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    }
    return true;
}

// The name as it may appear inside a one-line text answer: visible ASCII and spaces only,
// cut to MAX_ECHO_BYTES with "..." marking the cut.
std::string printable_echo(std::string_view name)
{
    std::string echo;
    const std::size_t kept = name.size() < MAX_ECHO_BYTES ? name.size() : MAX_ECHO_BYTES;
    for (std::size_t i = 0; i < kept; ++i) {
        const char c = name[i];
        echo.push_back(c >= ' ' && c < '\x7f' ? c : '?');
    }
    if (kept < name.size())
        echo += "...";
    return echo;
}

} // namespace

std::string answer_request(const LinkTable &links, std::string_view request)
{
    // The gateway ends every request with one zero byte; a hand-typed request may not.
    if (!request.empty() && request.back() == '\0')
        request.remove_suffix(1);
    std::string name;
    std::size_t bad_at = 0;
    if (!percent_decode(request, &name, &bad_at))
        return "malformed percent escape at byte " + std::to_string(bad_at) + " of '" +
               printable_echo(request) + "'\n";
    if (name.empty())
        return "no link name given\n";
    const auto found = links.find(name);
    if (found != links.end())
        return found->second;
    return "no link named '" + printable_echo(name) + "'\n";
}

std::string answer_too_large(std::size_t received)
{
    return "request too large: " + std::to_string(received) + " bytes, at most " +
           std::to_string(MAX_REQUEST_BYTES) + " are served\n";
}

std::string answer_busy()
{
    return "too many connections, try again later\n";
}

std::string answer_timed_out()
{
    return "timed out waiting for the end of the request\n";
}
