// Connection loop of the sample backend: one thread, one poll() over all connections.
// Owns every accepted connection (its buffers, its deadline, its closing) and the signals
// that end the loop; the answers themselves come from answer.h.
#pragma once

#include "link_table.h"

#include <cstddef>

struct ServerLimits {
    // A connection silent this long is answered and dropped; 0 keeps it however long it is
    // silent, as the gateway may hold it open for the whole upload before it sends.
    int idle_timeout_ms;
    std::size_t max_connections; // served at once; more are told to try again later
};

// Ignores SIGPIPE and makes SIGINT and SIGTERM end run_server cleanly.
void install_signal_handlers();

// Serves connections on the listening socket until SIGINT or SIGTERM; 0 then, 1 when poll
// itself fails. Closes every connection it accepted, not the listening socket.
int run_server(int listen_fd, const LinkTable &links, const ServerLimits &limits);
