// The probe of the ELF check: one small program in which every hardening flag leaves a trace.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifdef PROBE_CALLS_GETS
extern "C" char *gets(char *line);
#endif

int main(int argc, char **argv)
{
    // A local array guarded by the stack protector, and a frame of more than one 4 KiB page
    // that stack-clash protection must touch page by page.
    char line[64];
    char page[16384];
    const auto n = static_cast<std::size_t>(argc) * 32;
    // A buffer whose size is known only at run time: only _FORTIFY_SOURCE=3 checks reads into it.
    auto *heap = static_cast<char *>(std::malloc(n));
    if (heap == nullptr)
        return 1;
    ssize_t got = read(0, line, sizeof line);
    got += read(0, page, sizeof page);
    got += read(0, heap, static_cast<std::size_t>(argc) * 16);
#ifdef PROBE_CALLS_GETS
    gets(line);
#endif
    std::printf("%s %zd %c %c\n", argv[0], got, line[0], page[0]);
    std::free(heap);
    return 0;
}
