// Link table of the sample backend: the name -> URL pairs read from a links file.
// Owns the file format (one "name URL" pair a line, '#' comment lines, blank lines) and its
// checks; the caller decides what a failure means.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

using LinkTable = std::unordered_map<std::string, std::string>;

// Bounds that keep every answer far below the gateway's 8192-byte reply.
inline constexpr std::size_t MAX_NAME_LENGTH = 256;
inline constexpr std::size_t MAX_URL_LENGTH = 2048;

// Fills *table from the file at path; false with *error set to a one-line message on failure.
bool load_links(const char *path, LinkTable *table, std::string *error);
