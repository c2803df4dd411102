// Backend connector: opens the TCP connection to the backend service.
// Takes a numeric IPv4 or IPv6 address (names are never resolved) and hands the connected
// descriptor to the caller, or -1 with no descriptor left open.
#pragma once

int connect_backend(const char *address, int port);
