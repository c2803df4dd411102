// Reads and checks a links file into the name -> URL table.
#include "link_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

// A links file is small; anything larger is taken for a wrong path rather than a table.
constexpr std::size_t MAX_FILE_BYTES = std::size_t{1024} * 1024;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Visible ASCII only: names are compared with decoded requests and echoed back as text.
bool is_visible(char c)
{
    return c > ' ' && c < '\x7f';
}

bool all_visible(std::string_view text)
{
    for (const char c : text)
        if (!is_visible(c))
            return false;
    return true;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string located(const char *path, std::size_t line, const char *message)
{
    return std::string(path) + ":" + std::to_string(line) + ": " + message;
}

bool read_file(const char *path, std::string *content, std::string *error)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        *error = std::string("cannot open links file ") + path + ": " + std::strerror(errno);
        return false;
    }
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        content->append(chunk, got);
        if (content->size() > MAX_FILE_BYTES) {
            *error = std::string("links file ") + path + " is larger than 1 MiB";
            ok = false;
            break;
        }
        if (got < sizeof chunk) {
            if (std::ferror(file) != 0) {
                *error =
                    std::string("cannot read links file ") + path + ": " + std::strerror(errno);
                ok = false;
            }
            break;
        }
    }
    std::fclose(file);
    return ok;
}

// One non-comment line: exactly a name and a URL separated by blanks.
bool parse_line(std::string_view text, const char *path, std::size_t line, LinkTable *table,
                std::string *error)
{
    std::size_t split = 0;
    while (split < text.size() && !is_blank(text[split]))
        ++split;
    const std::string_view name = text.substr(0, split);
    const std::string_view url = trim(text.substr(split));
    if (url.empty() || url.find_first_of(" \t") != std::string_view::npos) {
        *error = located(path, line, "expected 'name URL'");
        return false;
    }
    if (name.size() > MAX_NAME_LENGTH || !all_visible(name)) {
        *error = located(path, line, "a name is at most 256 visible ASCII bytes");
        return false;
    }
    if (url.size() > MAX_URL_LENGTH || !all_visible(url)) {
        *error = located(path, line, "a URL is at most 2048 visible ASCII bytes");
        return false;
    }
    // The gateway redirects only to replies that contain "http"; anything else would be a page.
    if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") {
        *error = located(path, line, "a URL starts with http:// or https://");
        return false;
    }
    if (!table->emplace(std::string(name), std::string(url)).second) {
        *error = located(path, line, "duplicate name");
        return false;
    }
    return true;
}

} // namespace

bool load_links(const char *path, LinkTable *table, std::string *error)
{
    std::string content;
    if (!read_file(path, &content, error))
        return false;
    std::string_view rest = content;
    std::size_t line = 0;
    while (!rest.empty()) {
        ++line;
        const std::size_t end = rest.find('\n');
        const std::string_view raw = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::string_view text = trim(raw);
        if (text.empty() || text.front() == '#')
            continue;
        if (!parse_line(text, path, line, table, error))
            return false;
    }
    return true;
}
