// The pod's helper: what a container needs around the gateway and no web server gives it there.
// Owns putting the FastCGI socket on the gateway's descriptor 0 and checking each part of the pod
// for the runtime's probes; each returns an exit status and never touches the gateway's streams.
#pragma once

// Exit statuses: done or answered, failed or not answered, a bad command line.
inline constexpr int POD_OK = 0;
inline constexpr int POD_FAILED = 1;
inline constexpr int POD_USAGE = 2;

// Binds a listening Unix socket at path (replacing a stale socket file, never a live socket or
// another file),
// makes it descriptor 0 and runs program[0] with program as its arguments; returns only on a
// failure, after a line on stderr.
int launch(const char *path, char **program);

// One probe, argv being its words after "probe": fastcgi SOCKET-PATH (the responder answers
// a ping with "pong"), http PORT PATH (127.0.0.1:PORT answers GET PATH with a 2xx) or backend (the
// backend of this build's gateway answers an empty form value). It sets no time-out: the
// probe's timeoutSeconds ends a part that hangs.
int probe(int argc, char **argv);
