// Lifecycle lines: what the responder writes on standard error when it starts, once for the
// whole responder, so that an operator's journal says what runs and how it is confined.
#pragma once

#include "sandbox.h"

#include <cstddef>

// The start line, written by the first process of the responder to start serving (the single
// process, or the first worker): its version, the workers, the tables of `capacity` connections
// and as many requests a process, the body budget and its share, the backend and its source
// addresses, and the confinement in force. Nothing in the other workers.
void write_start_line(std::size_t capacity, const Confinement &confinement);

// The start line's text for these facts, without its line end; its length.
std::size_t start_line(char *out, std::size_t room, unsigned workers, std::size_t capacity,
                       const Confinement &confinement, int sources);
