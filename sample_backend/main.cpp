// The sample backend's entry: a short-link service for the gateway, configured by flags.
#include "build_config.h"
#include "link_table.h"
#include "listen_socket.h"
#include "server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr int EXIT_USAGE = 2;
constexpr const char *USAGE = "usage: sample-backend --links FILE [--listen ADDR:PORT] "
                              "[--idle-timeout SECONDS] [--max-connections N]\n";

// The endpoint this build's gateway connects to, in --listen's form ("[v6]:PORT" for IPv6).
std::string gateway_endpoint()
{
    const std::string address = BACKEND_ADDRESS;
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return host + ":" + std::to_string(BACKEND_PORT);
}

struct Options {
    const char *links = nullptr;
    std::string listen = gateway_endpoint();
    unsigned long idle_timeout_s = 0; // 0: no idle timer, since an upload may take any time
    unsigned long max_connections = 256;
};

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "sample-backend: %s\n%s", message.c_str(), USAGE);
    std::exit(EXIT_USAGE);
}

// A whole decimal number from low to high, or a usage error that names the flag.
unsigned long parse_count(const char *flag, const char *text, unsigned long low, unsigned long high)
{
    const std::string_view digits = text;
    unsigned long value = 0;
    bool ok = !digits.empty() && digits.size() <= 9;
    for (const char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value < low || value > high)
        usage_error(std::string(flag) + " takes a number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not '" + text + "'");
    return value;
}

Options parse_options(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        const bool known = flag == "--links" || flag == "--listen" || flag == "--idle-timeout" ||
                           flag == "--max-connections";
        if (!known)
            usage_error("unknown argument '" + std::string(flag) + "'");
        if (i + 1 >= argc)
            usage_error(std::string(flag) + " needs a value");
        const char *value = argv[++i];
        if (flag == "--links")
            options.links = value;
        else if (flag == "--listen")
            options.listen = value;
        else if (flag == "--idle-timeout")
            options.idle_timeout_s = parse_count("--idle-timeout", value, 1, 3600);
        else
            options.max_connections = parse_count("--max-connections", value, 1, 1000);
    }
    if (options.links == nullptr)
        usage_error("--links FILE is required");
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse_options(argc, argv);

    LinkTable links;
    std::string error;
    if (!load_links(options.links, &links, &error))
        usage_error(error);
    ListenAddress address;
    if (!parse_listen_address(options.listen.c_str(), &address, &error))
        usage_error(error);

    install_signal_handlers();
    const int listen_fd = open_listener(address, &error);
    if (listen_fd == -1) {
        std::fprintf(stderr, "sample-backend: %s: %s\n", options.listen.c_str(), error.c_str());
        return 1;
    }
    // Callers wait for this line instead of sleeping, so it goes out as soon as we listen.
    std::printf("listening on %s\n", bound_name(listen_fd).c_str());
    std::fflush(stdout);

    const ServerLimits limits = {static_cast<int>(options.idle_timeout_s * 1000),
                                 static_cast<std::size_t>(options.max_connections)};
    const int result = run_server(listen_fd, links, limits);
    close(listen_fd);
    return result;
}
