// FastCGI client of the tests: the protocol as the tests see it, written apart from the product's
// codec. Owns the record and name-value encodings, a responder process started on a listening
// socket as its descriptor 0, and connections that send a stream while reading every record back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gwtest::fcgi
{

// Record types, roles, flags and protocol statuses of FastCGI version 1.
inline constexpr std::uint8_t BEGIN_REQUEST = 1;
inline constexpr std::uint8_t ABORT_REQUEST = 2;
inline constexpr std::uint8_t END_REQUEST = 3;
inline constexpr std::uint8_t PARAMS = 4;
inline constexpr std::uint8_t STDIN = 5;
inline constexpr std::uint8_t STDOUT = 6;
inline constexpr std::uint8_t STDERR = 7;
inline constexpr std::uint8_t DATA = 8;
inline constexpr std::uint8_t GET_VALUES = 9;
inline constexpr std::uint8_t GET_VALUES_RESULT = 10;
inline constexpr std::uint8_t UNKNOWN_TYPE = 11;
inline constexpr std::uint16_t RESPONDER = 1;
inline constexpr std::uint16_t AUTHORIZER = 2;
inline constexpr std::uint16_t FILTER = 3;
inline constexpr std::uint8_t KEEP_CONN = 1;
inline constexpr std::uint8_t REQUEST_COMPLETE = 0;
inline constexpr std::uint8_t CANT_MPX_CONN = 1;
inline constexpr std::uint8_t OVERLOADED = 2;
inline constexpr std::uint8_t UNKNOWN_ROLE = 3;
inline constexpr std::size_t MAX_CONTENT = 65535;

struct Record {
    std::uint8_t version = 1;
    std::uint8_t type = 0;
    std::uint16_t id = 0;
    std::string content;
    std::uint8_t padding = 0;
};

// One record: header, content (at most MAX_CONTENT bytes) and `padding` zero bytes.
std::string record(std::uint8_t type, std::uint16_t id, std::string_view content,
                   std::uint8_t padding = 0, std::uint8_t version = 1);
std::string begin_request(std::uint16_t id, std::uint16_t role = RESPONDER, std::uint8_t flags = 0);
std::string abort_request(std::uint16_t id);
// A name-value pair; `long_lengths` writes both lengths in the four-byte form.
std::string pair(std::string_view name, std::string_view value, bool long_lengths = false);
// The bytes of a stream cut into records of at most `size` content bytes (0: MAX_CONTENT), each
// with `padding`, then the empty record that ends the stream unless `end` is false.
std::string stream(std::uint8_t type, std::uint16_t id, std::string_view content,
                   std::size_t size = 0, std::uint8_t padding = 0, bool end = true);

// The whole records at the front of `bytes`; `rest` is what is left (a record cut short).
struct Parsed {
    std::vector<Record> records;
    std::string rest;
};
Parsed parse_records(std::string_view bytes);
// The pairs of a name-value stream; false when a length runs past the end.
using Pairs = std::vector<std::pair<std::string, std::string>>;
bool parse_pairs(std::string_view bytes, Pairs *pairs);
// The CGI environment ("NAME=value") as parameters; entries without '=' are not variables.
Pairs params_from_environment(const std::vector<std::string> &environment);

// One request as a web server sends it.
struct Request {
    std::uint16_t id = 1;
    std::uint16_t role = RESPONDER;
    bool keep_conn = false;
    Pairs params;
    bool long_lengths = false;
    std::size_t params_record = 0; // PARAMS content per record (0: as much as fits)
    std::size_t stdin_record = 0;  // STDIN content per record (0: as much as fits)
    std::uint8_t padding = 0;      // padding of every PARAMS and STDIN record
};
// BEGIN_REQUEST and the whole PARAMS stream; then the STDIN stream for `body`.
std::string request_head(const Request &request);
std::string request_body(const Request &request, std::string_view body);

// A part of what a client sends: after `pause`, and once `ready` says so (when set; a few
// seconds at most, so that a responder that waits for the part cannot hang the test).
struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
    std::function<bool()> ready;
};

// What came back on a connection for one exchange.
struct Reply {
    std::vector<Record> records; // every whole record read, in order
    std::string out;             // STDOUT content of the request id
    std::string err;             // STDERR content of the request id
    bool out_ended = false;      // the empty STDOUT record came
    bool ended = false;          // END_REQUEST for the request id came
    std::uint32_t app_status = 0;
    std::uint8_t protocol_status = 0;
    bool closed = false;    // the responder closed (or reset) the connection
    bool timed_out = false; // the deadline passed first
    std::size_t sent = 0;   // bytes of the pieces the socket took
    bool send_failed = false;
    std::string rest; // bytes after the last whole record, once closed
};

enum class Until {
    sent,        // every piece sent (what came back meanwhile is read too)
    record,      // every piece sent and at least one whole record read
    end_request, // END_REQUEST for the id, with every piece sent
    close,       // the responder closes the connection
};

// A connection to a responder; the descriptor is closed with it.
class Connection
{
  public:
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const
    {
        return fd_;
    }
    bool ok() const
    {
        return fd_ != -1;
    }
    // Sends the pieces in order while reading records, until `until` for request `id` or the
    // deadline. Records read past an END_REQUEST stay for the next exchange.
    Reply exchange(const std::vector<Piece> &pieces, Until until, std::uint16_t id = 1,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    Reply exchange(std::string bytes, Until until, std::uint16_t id = 1,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    // Ends the sending direction; the responder reads end of input.
    void shut_down_sending();
    void close();

  private:
    int fd_ = -1;
    std::string carry_;
};

// The default deadline of an exchange: longer under $GATEWAY_TEST_LAUNCHER.
std::chrono::milliseconds default_limit();

// The gateway started as a spawner starts a responder: a listening Unix socket of its own as
// descriptor 0, standard output and error on pipes, exactly `environment`; `words` is its command
// line (a launcher's prefix, then the executable). Throws when it cannot. With `keep_listener`
// the test keeps a copy of the listening socket, as another holder of it would.
class Responder
{
  public:
    explicit Responder(const std::vector<std::string> &words,
                       const std::vector<std::string> &environment = {},
                       bool keep_listener = false);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    // A new connection (a Connection that is not ok() when connect fails).
    int connect_fd() const;
    // The kept copy of the listening socket, or -1.
    int listener() const
    {
        return listener_;
    }
    // Still running: not ended and not a zombie.
    bool running();
    // What it has written on standard error so far, read without waiting.
    const std::string &errors();
    // SIGTERM, then a bounded wait (SIGKILL after it). What the process left.
    struct Ended {
        bool exited = false;
        int exit_status = -1;
        int signal = 0;
        bool killed = false; // it did not end on SIGTERM in time
        std::string out;     // what it wrote on its own standard output
        std::string err;     // its standard error, but for the journal's lines
        std::string journal; // the lines of its journal (each begins "cgi-gateway: ")
    };
    Ended stop();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int listener_ = -1;
    std::string address_; // abstract socket name, with its leading zero byte
    std::string errors_;
    bool reaped_ = false;
    int status_ = 0;
};

// Resident memory (VmRSS, KiB), its peak so far (VmHWM) and the open descriptors of a process;
// -1 when unreadable.
long resident_kib(pid_t pid);
long peak_resident_kib(pid_t pid);
long descriptor_count(pid_t pid);

} // namespace gwtest::fcgi
