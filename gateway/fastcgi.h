// FastCGI responder: the gateway as a long-lived process that takes connections from the
// listening socket on descriptor 0 and serves their requests one at a time, each answered with
// exactly the bytes and the exit status that CGI mode would give it.
#pragma once

// The most connections one process holds at once (reported as FCGI_MAX_CONNS); when it holds
// that many it stops accepting and leaves new ones to the other processes on the socket.
inline constexpr unsigned FCGI_CONNECTION_LIMIT = 64;

// Serves until SIGTERM, then returns 0 after the request in hand; 1 when start-up failed.
int serve_fastcgi();
