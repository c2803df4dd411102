// The oracle: the gateway's responses, exit statuses and backend bytes, derived per case.
#include "model.h"

namespace differential
{
namespace
{

constexpr std::uint64_t INT64_LIMIT = 9223372036854775807ULL;
constexpr std::size_t REPLY_CAPACITY = 8192;

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string error_page(const std::string &status)
{
    return "Status: " + status + "\r\n\r\n" + status + "\n";
}

} // namespace

DeclaredLength parse_declared_length(const std::string &text)
{
    DeclaredLength result;
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    // The most negative value has one more unit of magnitude than the most positive one.
    const std::uint64_t limit = result.negative ? INT64_LIMIT + 1 : INT64_LIMIT;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (result.range_error)
            continue;
        if (result.magnitude > (limit - digit) / 10) {
            result.range_error = true;
            result.magnitude = 0;
            continue;
        }
        result.magnitude = result.magnitude * 10 + digit;
    }
    return result;
}

std::optional<std::string> lookup(const std::vector<std::string> &environment,
                                  const std::string &name)
{
    for (const std::string &entry : environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

Expected expect(const Case &c)
{
    Expected e;
    e.out = "Content-Type: text/plain\r\n";
    const bool listener = c.backend != BackendAct::no_listener;

    const std::optional<std::string> length_text = lookup(c.environment, "CONTENT_LENGTH");
    DeclaredLength length;
    if (length_text)
        length = parse_declared_length(*length_text);
    const bool valid_length =
        length_text && !length.range_error && !length.negative && length.magnitude != 0;
    const std::uint64_t n = valid_length ? length.magnitude : 0;
    const std::size_t taken = n < c.body.size() ? static_cast<std::size_t>(n) : c.body.size();

    const std::optional<std::string> method = lookup(c.environment, "REQUEST_METHOD");
    if (!method || *method != "POST") {
        // A body with a valid length is read and discarded, so that the web server keeps the page.
        e.body_read = taken;
        e.outcome = Outcome::method_405;
        // A response to HEAD has no body: the page's header alone.
        if (method == "HEAD")
            e.out += "Status: 405 Method Not Allowed\r\n\r\n";
        else
            e.out += error_page("405 Method Not Allowed");
        e.exit_status = 1;
        return e;
    }
    if (!valid_length) {
        // No length to go by: a CGI process drops only what has come, since a server may never
        // end such an input, so nothing of it is required to be read.
        e.body_read = 0;
        e.outcome = Outcome::length_400;
        e.out += error_page("400 Bad Request");
        e.exit_status = 1;
        return e;
    }
    if (!listener) {
        // Read and discarded first, so that the web server does not lose the page.
        e.body_read = taken;
        e.outcome = Outcome::no_listener_500;
        e.out += error_page("500 Internal Server Error");
        e.exit_status = 1;
        return e;
    }
    e.connects = true;
    e.backend_reads = c.backend == BackendAct::reply ||
                      c.backend == BackendAct::close_without_reply ||
                      c.backend == BackendAct::reset_after_read;
    if (n == INT64_LIMIT) {
        // N + 1 bytes cannot be granted: connected, nothing sent, then the process ends.
        e.outcome = Outcome::buffer_refused_500;
        e.out += error_page("500 Internal Server Error");
        e.exit_status = 1;
        return e;
    }

    e.body_read = taken;
    const auto size = static_cast<std::size_t>(n);
    std::string buffer = c.body.substr(0, size);
    buffer.resize(size + 1, '\0');
    std::size_t start = 0;
    for (std::size_t i = 0; buffer[i] != '\0'; ++i) {
        if (buffer[i] == '=') {
            start = i + 1;
            break;
        }
    }
    if (e.backend_reads)
        e.backend_bytes = buffer.substr(start);

    if (c.backend != BackendAct::reply || c.reply.empty()) {
        e.outcome = Outcome::no_reply_500;
        e.out += error_page("500 Internal Server Error");
        return e;
    }
    std::string reply = c.reply.substr(0, REPLY_CAPACITY);
    reply = reply.substr(0, reply.find('\0'));
    if (reply.find("http") != std::string::npos) {
        std::string location;
        for (char ch : reply) {
            if (ch != '\r' && ch != '\n')
                location += ch;
        }
        e.outcome = Outcome::redirect_301;
        e.out += "Status: 301 Moved Permanently\r\nLocation: " + location + "\r\n\r\n";
    } else {
        e.outcome = Outcome::page_200;
        e.out += "Status: 200 OK\r\n\r\n" + reply;
    }
    return e;
}

const char *outcome_name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::method_405:
        return "405 method";
    case Outcome::length_400:
        return "400 length";
    case Outcome::no_listener_500:
        return "500 no listener";
    case Outcome::buffer_refused_500:
        return "500 buffer refused";
    case Outcome::no_reply_500:
        return "500 no reply";
    case Outcome::redirect_301:
        return "301 redirect";
    case Outcome::page_200:
        return "200 page";
    }
    return "?";
}

} // namespace differential
