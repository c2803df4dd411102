// cgi-gateway-pod: the launcher and the probes of the container image, one executable.
// Usage: cgi-gateway-pod launch SOCKET-PATH PROGRAM [ARG...]
//        cgi-gateway-pod probe fastcgi SOCKET-PATH | probe http PORT PATH | probe backend
// One program for both, because the image's size is mostly the static C library of each.
#include "pod.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "launch") == 0)
        return launch(argv[2], argv + 3);
    if (argc >= 3 && std::strcmp(argv[1], "probe") == 0) {
        const int status = probe(argc - 2, argv + 2);
        if (status != POD_USAGE)
            return status;
    }
    std::fputs("usage: cgi-gateway-pod launch SOCKET-PATH PROGRAM [ARG...]\n"
               "       cgi-gateway-pod probe fastcgi SOCKET-PATH | http PORT PATH | backend\n",
               stderr);
    return POD_USAGE;
}
