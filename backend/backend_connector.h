// Backend connector: opens the TCP connection to the backend service.
// Takes a numeric IPv4 or IPv6 address (names are never resolved) and hands the connected (or
// connecting) descriptor to the caller, or -1 with no descriptor left open.
#pragma once

int connect_backend(const char *address, int port);

// The same on a non-blocking socket whose connect may still be under way: the first send on it
// tells whether it succeeded. -1 when it failed at once.
int start_backend_connect(const char *address, int port);
