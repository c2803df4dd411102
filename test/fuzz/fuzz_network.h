// What the responder's fuzz harnesses share of the network: a namespace of each process's own,
// the backend's listening socket in it at the build's endpoint, where the harness plays the
// backend, and the connections it hands the responder, where it plays the web server.
#pragma once

// Moves the process into a network namespace of its own with its loopback up, where it may;
// the jobs and workers of -jobs or -fork each get one, as the first did from scripts/fuzz.
// Without the privilege for one whose loopback it can raise, the process stays where it was.
void own_network_namespace();

// A non-blocking listening socket at BACKEND_ADDRESS port BACKEND_PORT; aborts when there is
// none to be had, since no input could then be judged.
int listen_as_backend();

// The harness's end of a new non-blocking connection whose other end the responder has adopted;
// aborts when either is refused.
int adopted_connection();

// Aborts the harness with a line on what broke: libFuzzer keeps the input as a finding.
[[noreturn]] void broken(const char *what);
