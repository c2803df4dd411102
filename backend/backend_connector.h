// Backend connector: opens the TCP connection to the backend service and sends on it. Takes a
// numeric address (names are never resolved) and hands over the connected (or connecting)
// descriptor, or -1 with none left open; a responder's connections take loopback sources in turn.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The plain connect, blocking: no socket option, no bind.
int connect_backend(const char *address, int port);

// A responder's connect on a non-blocking socket, from the next source address, whose connect
// may still be under way: the first send on it tells whether it succeeded. -1 when it failed
// at once, also from 127.0.0.1.
int start_backend_connect(const char *address, int port);

// Sends request bytes to the backend, without SIGPIPE on a reset connection; send's result.
ssize_t send_to_backend(int fd, const char *bytes, std::size_t length);

// How many source addresses the connections take turns over: read once from the machine's
// ephemeral range and TIME_WAIT limit (net.ipv4.ip_local_port_range, tcp_max_tw_buckets) on
// the first connect, or earlier by a caller that will not be able to read files by then.
int plan_backend_sources();

// The count for a range of `ports` ephemeral ports and a TIME_WAIT table of `buckets`: every
// source address can leave a socket in TIME_WAIT on each port, so the count is what fits in
// seven eighths of the table (the rest for the machine's other connections), 1 to 8.
int source_count(long ports, long buckets);
