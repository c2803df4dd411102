// Draws cases that reach every branch of the gateway's protocol, weighted towards valid POSTs.
#include "generator.h"

#include "harness.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace differential
{
namespace
{

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Own generator and draws, so a seed means the same cases with every standard library.
class Rng
{
  public:
    explicit Rng(std::uint64_t seed) : state_(seed)
    {
    }
    std::uint64_t next()
    {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix(state_);
    }
    std::size_t below(std::size_t n)
    {
        return n == 0 ? 0 : static_cast<std::size_t>(next() % n);
    }
    std::size_t between(std::size_t low, std::size_t high)
    {
        return low + below(high - low + 1);
    }
    bool percent(std::size_t p)
    {
        return below(100) < p;
    }
    template <typename T, std::size_t K> const T &pick(const std::array<T, K> &items)
    {
        return items[below(K)];
    }

  private:
    std::uint64_t state_;
};

char byte(std::size_t value)
{
    return static_cast<char>(static_cast<unsigned char>(value));
}

std::string random_bytes(Rng &rng, std::size_t count, std::size_t low, std::size_t high)
{
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i)
        bytes += byte(rng.between(low, high));
    return bytes;
}

std::string letters(Rng &rng, std::size_t count)
{
    static const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~";
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += alphabet[rng.below(alphabet.size())];
    return text;
}

std::string decimal(std::uint64_t value)
{
    return std::to_string(value);
}

std::optional<std::string> make_method(Rng &rng)
{
    static const std::array<std::string, 15> odd = {
        "post", "Post", "POST ", " POST", "POST\n", "POST\r", "",        "GET",
        "PUT",  "HEAD", "POSTT", "POS",   "PO ST",  "\tPOST", "POST\xff"};
    const std::size_t r = rng.below(100);
    if (r < 80)
        return "POST";
    if (r < 84)
        return std::nullopt;
    if (r < 95)
        return rng.pick(odd);
    return random_bytes(rng, rng.between(1, 8), 1, 255);
}

std::string white_space(Rng &rng)
{
    static const std::array<char, 6> blanks = {' ', '\t', '\n', '\v', '\f', '\r'};
    std::string text;
    for (std::size_t i = rng.between(1, 3); i > 0; --i)
        text += rng.pick(blanks);
    return text;
}

std::uint64_t valid_length(Rng &rng)
{
    const std::size_t r = rng.below(100);
    if (r < 45)
        return rng.between(1, 64);
    if (r < 75)
        return rng.between(65, 4096);
    if (r < 98)
        return rng.between(4097, 65535);
    return rng.between(65536, 1 << 20);
}

// White space, sign, leading zeros and trailing junk around the digits, each now and then.
std::string decorate(Rng &rng, const std::string &digits)
{
    static const std::array<std::string, 12> junk = {"abc", " 1", ".5",   "e3", "x",  "\t",
                                                     "-1",  "+2", "\xff", "=7", "  ", "\n9"};
    std::string text;
    if (rng.percent(20))
        text += white_space(rng);
    if (rng.percent(10))
        text += '+';
    if (rng.percent(5))
        text += std::string(rng.between(1, 25), '0');
    text += digits;
    if (rng.percent(15))
        text += rng.pick(junk);
    return text;
}

std::optional<std::string> make_length(Rng &rng)
{
    static const std::array<std::string, 7> zero = {"0", "00", "-0", "+0", " 0", "0abc", "0x10"};
    static const std::array<std::string, 10> no_digits = {"abc",
                                                          "+",
                                                          "-",
                                                          "+-5",
                                                          "--5",
                                                          "x12",
                                                          "\xa0"
                                                          "7",
                                                          ". 5",
                                                          "+ 5",
                                                          "\x85"
                                                          "3"};
    static const std::array<std::string, 5> beyond = {
        "9223372036854775808", "18446744073709551615", "18446744073709551616",
        "-9223372036854775809", "123456789012345678901234567890123456789012345678901"};
    const std::size_t r = rng.below(100);
    if (r < 3)
        return std::nullopt;
    if (r < 5)
        return "";
    if (r < 6)
        return white_space(rng);
    if (r < 76)
        return decorate(rng, decimal(valid_length(rng)));
    if (r < 79)
        return rng.pick(zero);
    if (r < 82) {
        if (rng.percent(20))
            return std::string("-9223372036854775808");
        std::string negative = "-";
        negative += decimal(valid_length(rng));
        return decorate(rng, negative);
    }
    if (r < 85)
        return rng.pick(no_digits);
    if (r < 90) {
        if (rng.percent(50))
            return decorate(rng, rng.pick(beyond));
        // Twenty digits are always beyond the signed 64-bit range.
        return decorate(rng, decimal(rng.between(1, 9)) + random_bytes(rng, 19, '0', '9'));
    }
    if (r < 94)
        return decorate(rng, "9223372036854775807");
    // Many digits, small value: the range is the value's, not the text's.
    return std::string(rng.between(15, 40), '0') + decimal(valid_length(rng));
}

std::size_t body_length(Rng &rng, const std::optional<std::string> &length_text)
{
    DeclaredLength length;
    if (length_text)
        length = parse_declared_length(*length_text);
    if (length.range_error || length.negative || length.magnitude == 0 ||
        length.magnitude > (1 << 20))
        return rng.below(100);
    const auto n = static_cast<std::size_t>(length.magnitude);
    // Bodies stay under 64 KiB except for a few large declared lengths.
    const std::size_t cap = n > 65535 && rng.percent(50) ? n : 60000;
    const std::size_t r = rng.below(100);
    std::size_t size = n;
    if (r >= 55 && r < 78)
        size = rng.below(n);
    else if (r >= 78)
        size = n + rng.between(1, 64);
    return std::min(size, cap);
}

std::string make_body(Rng &rng, std::size_t size)
{
    static const std::array<std::string, 6> line_ends = {"\r\n", "\r",       "\n",
                                                         "\n\r", "\r\n\r\n", "\r\r"};
    static const std::array<std::string, 6> encoded = {"%21", "+", "%00", "%3D", "%", "%%s%n"};
    std::string body;
    const std::size_t flavour = rng.below(100);
    if (flavour < 10)
        body += '=';
    else if (flavour < 15)
        body += '\0';
    while (body.size() < size) {
        const std::size_t r = rng.below(100);
        if (r < 40)
            body += letters(rng, rng.between(1, 12));
        else if (r < 52)
            body += '=';
        else if (r < 60)
            body += '&';
        else if (r < 64)
            body += '\0';
        else if (r < 70)
            body += rng.pick(line_ends);
        else if (r < 78)
            body += random_bytes(rng, rng.between(1, 4), 0x80, 0xff);
        else if (r < 84)
            body += rng.pick(encoded);
        else if (r < 90)
            body += random_bytes(rng, 1, 0, 255);
        else
            body += letters(rng, rng.between(1, 6)) + "=" + letters(rng, rng.between(0, 6));
    }
    body.resize(size);
    if (flavour >= 15 && flavour < 30)
        std::replace(body.begin(), body.end(), '=', 'q'); // no '=' at all
    return body;
}

std::string insert_http(Rng &rng, std::string text)
{
    const std::size_t r = rng.below(3);
    const std::size_t at = r == 0 ? 0 : r == 1 ? text.size() : rng.below(text.size() + 1);
    text.insert(at, "http");
    return text;
}

std::string printable_text(Rng &rng, std::size_t size)
{
    static const std::array<std::string, 10> pieces = {
        "HTTP/1.0", "htt", "ttp", "%s%n%x", "\r\n", " ", "\xc3\xa9", "Http", "h t t p", "\t"};
    std::string text;
    while (text.size() < size)
        text += rng.percent(20) ? rng.pick(pieces) : letters(rng, rng.between(1, 8));
    text.resize(size);
    return text;
}

// Filler without 'h', so "http" appears only where it is placed.
std::string filler(Rng &rng, std::size_t size)
{
    std::string text = random_bytes(rng, size, 0x20, 0x7e);
    std::replace(text.begin(), text.end(), 'h', 'H');
    return text;
}

std::string make_reply(Rng &rng)
{
    const std::size_t r = rng.below(100);
    if (r < 28)
        return printable_text(rng, rng.between(1, 80));
    if (r < 55) {
        std::string text = printable_text(rng, rng.between(0, 80));
        if (rng.percent(30))
            text += "\r\nSet-Cookie: a=b\r\n\r\n<x>";
        return insert_http(rng, text);
    }
    if (r < 63) {
        // Every byte value from 0x01 to 0xFF inside a redirect target.
        std::string all;
        for (std::size_t v = 1; v <= 255; ++v)
            all += byte(v);
        for (std::size_t i = all.size() - 1; i > 0; --i)
            std::swap(all[i], all[rng.below(i + 1)]);
        return insert_http(rng, all);
    }
    if (r < 70) {
        static const std::array<std::string, 6> zeros = {std::string("\0http://a", 9),
                                                         std::string("abc\0http", 8),
                                                         std::string("http://a\0\r\nX: y", 15),
                                                         std::string("\0", 1),
                                                         std::string("htt\0p", 5),
                                                         std::string("ok\0\0\0", 5)};
        return rng.pick(zeros) + (rng.percent(50) ? insert_http(rng, "") : "");
    }
    if (r < 72)
        return ""; // no write: the backend closes without a reply
    if (r < 84) {
        // At the capacity: "http" wholly inside the first 8192 bytes, across the cut, or absent.
        const std::size_t size = rng.percent(50) ? 8192 : 8193;
        std::string text = filler(rng, size);
        const std::size_t where = rng.below(5);
        if (where == 0)
            text.replace(8188, 4, "http");
        else if (where == 1 && size == 8193)
            text.replace(8189, 4, "http");
        else if (where == 2)
            text.replace(rng.below(8189), 4, "http");
        else if (where == 3)
            text[rng.below(size)] = '\0';
        return text;
    }
    if (r < 90)
        return insert_http(rng, filler(rng, rng.between(256, 8188)));
    return random_bytes(rng, rng.between(1, 300), 0, 255);
}

BackendAct make_backend(Rng &rng)
{
    const std::size_t r = rng.below(100);
    if (r < 6)
        return BackendAct::no_listener;
    if (r < 10)
        return BackendAct::close_without_reply;
    if (r < 14)
        return BackendAct::reset_after_read;
    if (r < 16)
        return BackendAct::close_at_once;
    if (r < 18)
        return BackendAct::reset_at_once;
    return BackendAct::reply;
}

std::vector<std::string> make_environment(Rng &rng, const std::optional<std::string> &method,
                                          const std::optional<std::string> &length)
{
    // Variables a web server sets that must not stand in for the two that count.
    static const std::array<std::string, 10> others = {
        "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1",
        "QUERY_STRING=a=http://x",   "CONTENT_TYPE=application/x-www-form-urlencoded",
        "request_method=POST",       "content_length=5",
        "HTTP_CONTENT_LENGTH=7",     "REQUEST_METHOD_OVERRIDE=POST",
        "PATH=/usr/bin:/bin",        "REMOTE_ADDR=127.0.0.1"};
    std::vector<std::string> environment;
    if (method)
        environment.push_back("REQUEST_METHOD=" + *method);
    if (length)
        environment.push_back("CONTENT_LENGTH=" + *length);
    if (rng.percent(30)) {
        for (std::size_t i = rng.between(1, 3); i > 0; --i) {
            const std::string &entry = rng.pick(others);
            if (std::find(environment.begin(), environment.end(), entry) == environment.end())
                environment.push_back(entry);
        }
    }
    for (std::size_t i = environment.size(); i > 1; --i)
        std::swap(environment[i - 1], environment[rng.below(i)]);
    return environment;
}

std::string field(const char *name, const std::string &bytes, bool full)
{
    return std::string(name) + " (" + std::to_string(bytes.size()) +
           " bytes): " + gwtest::escaped(bytes, full ? 0 : 160) + "\n";
}

const char *act_name(BackendAct act)
{
    switch (act) {
    case BackendAct::reply:
        return "reply in one write";
    case BackendAct::close_without_reply:
        return "read, close without reply";
    case BackendAct::reset_after_read:
        return "read, reset";
    case BackendAct::close_at_once:
        return "close at once";
    case BackendAct::reset_at_once:
        return "reset at once";
    case BackendAct::no_listener:
        return "no listener";
    }
    return "?";
}

} // namespace

Case generate(std::uint64_t seed, std::uint64_t index)
{
    Rng rng(mix(seed) ^ mix(index + 0x632be59bd9b4e019ULL));
    Case c;
    const std::optional<std::string> method = make_method(rng);
    const std::optional<std::string> length = make_length(rng);
    c.environment = make_environment(rng, method, length);
    c.body = make_body(rng, body_length(rng, length));
    if (c.body.size() >= 2 && rng.percent(25)) {
        c.piece = std::max<std::size_t>(1, c.body.size() / rng.between(2, 8));
        c.pause_ms = static_cast<int>(rng.between(0, 3));
    }
    c.backend = make_backend(rng);
    if (c.backend == BackendAct::reply)
        c.reply = make_reply(rng);
    return c;
}

std::string describe(const Case &c, bool full)
{
    std::string text = "environment:";
    for (const std::string &entry : c.environment) {
        text += ' ';
        text += gwtest::escaped(entry);
    }
    text += '\n';
    text += field("body", c.body, full);
    text += c.piece == 0 ? std::string("delivery: at once\n")
                         : "delivery: pieces of " + std::to_string(c.piece) + " bytes, " +
                               std::to_string(c.pause_ms) + " ms apart\n";
    text += std::string("backend: ") + act_name(c.backend) + "\n";
    if (c.backend == BackendAct::reply)
        text += field("reply", c.reply, full);
    return text;
}

} // namespace differential
