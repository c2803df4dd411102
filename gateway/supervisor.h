// Supervisor: the responder as N worker processes on the one listening socket, forked from here,
// replaced when one dies (with a back-off when it keeps dying at its start) and stopped together.
// Owns the workers' table, each worker's share of the budget and connections, and the start line.
#pragma once

#include <cstddef>

// Runs the supervisor of `workers` (2 or more) workers. In each worker it returns true, and
// the worker goes on as the responder. In the supervisor it returns false once every worker has
// ended: after SIGTERM, SIGINT or SIGQUIT (forwarded to every worker) or on the workers' own
// clean stop, with *exit_status 0; 1 when it could not start.
bool supervise(unsigned workers, int *exit_status);

// The workers of this responder: 1 for a single process.
unsigned worker_total();

// What this process's requests' bodies may hold at once: the build's budget divided between
// the workers, so that the whole responder stays within it without a shared count.
std::size_t body_memory_share();

// Whether this worker should leave accepting to the others for a while, holding `held`
// connections: it holds more than its share of the responder's connections (with a margin,
// and until it is back at its share). Records `held` for the others. Always false in a single
// process.
bool over_connection_share(std::size_t held);

// The loop's wait bounded so that a worker that left accepting looks at its share again soon:
// its own connections may stay quiet while the others' fill up.
int share_checked_wait(int wait_ms);

// True exactly once in the whole responder: in the first process that has started serving.
bool first_to_start();
