// FastCGI responder: the gateway as a long-lived process that takes connections from the
// listening socket on descriptor 0 and serves every request they carry at once, on one event
// loop, each answered with exactly the bytes and the exit status that CGI mode would give it.
#pragma once

#include <cstddef>

// Serves until SIGTERM, SIGINT or SIGQUIT, then stops accepting, finishes every request in hand
// and returns 0; 1 when start-up failed.
int serve_fastcgi();

// The loop itself, which serve_fastcgi runs and the fuzz harness drives directly: room for
// `connections` at once (fewer when the memory for them cannot be reserved), taken from the
// listening socket on descriptor 0 when `listen` is true and from adopt_connection always.
bool open_responder(std::size_t connections, bool listen);
// A connected, non-blocking stream socket to serve; false when there is no room for it.
bool adopt_connection(int fd);
// The connections held now.
std::size_t held_connections();
// One wait of at most timeout_ms (-1: no bound) and what it finds; false once the responder
// has stopped and finished every request in hand.
bool run_responder(int timeout_ms);
