// Independent model of the gateway's expected behaviour, written from its protocol.
// Owns the description of one case (the CGI environment, the body and how the backend acts)
// and the oracle: what the gateway must write, its exit status and what the backend receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace differential
{

enum class BackendAct {
    reply,               // reads the request to its end, writes `reply` in one write, closes
    close_without_reply, // reads the request to its end, closes
    reset_after_read,    // reads the request to its end, resets
    close_at_once,       // accepts and closes without reading
    reset_at_once,       // accepts and resets without reading
    no_listener,         // nothing listens on the backend port
};

struct Case {
    std::vector<std::string> environment; // "NAME=value", exactly what the gateway gets
    std::string body;
    std::size_t piece = 0; // 0: the body is written at once; else in pieces of this size
    int pause_ms = 0;      // pause between pieces
    BackendAct backend = BackendAct::reply;
    std::string reply; // an empty reply is no write at all
};

enum class Outcome {
    method_405,
    length_400,
    no_listener_500,
    buffer_refused_500,
    no_reply_500,
    redirect_301,
    page_200,
};
inline constexpr int OUTCOME_COUNT = 7;

struct Expected {
    Outcome outcome = Outcome::page_200;
    std::string out;
    int exit_status = 0;
    // Only meaningful when a listener exists: a connection is made, and (when the backend
    // reads) it gets exactly `backend_bytes` followed by the end of the stream.
    bool connects = false;
    bool backend_reads = false;
    std::string backend_bytes;
    // Body bytes the gateway must have taken from its input before it ended.
    std::size_t body_read = 0;
};

// The declared length as a base-10 strtol reads it in the C locale.
struct DeclaredLength {
    bool range_error = false;
    bool negative = false;
    std::uint64_t magnitude = 0;
};

DeclaredLength parse_declared_length(const std::string &text);
// The first entry named `name`, as getenv finds it.
std::optional<std::string> lookup(const std::vector<std::string> &environment,
                                  const std::string &name);
Expected expect(const Case &c);
const char *outcome_name(Outcome outcome);

} // namespace differential
