// Listening socket of the sample backend: the ADDR:PORT text, the bound socket and its name.
// Owns the numeric forms it accepts, a.b.c.d:PORT and [v6]:PORT; names are never resolved,
// like the gateway's own connector.
#pragma once

#include <sys/socket.h>

#include <string>

struct ListenAddress {
    sockaddr_storage storage;
    socklen_t length;
};

// Parses "a.b.c.d:PORT" or "[v6]:PORT" (PORT 0..65535); false with *error set on failure.
bool parse_listen_address(const char *text, ListenAddress *address, std::string *error);

// A nonblocking socket bound to address and listening; -1 with *error set on failure.
int open_listener(const ListenAddress &address, std::string *error);

// "a.b.c.d:PORT" or "[v6]:PORT" of the bound socket, with the port that was really given.
std::string bound_name(int fd);
