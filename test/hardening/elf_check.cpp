// Reads an x86-64 ELF executable and fails unless it carries the gateway's hardening.
// Usage: elf_hardening_check EXECUTABLE [--require-static]
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

std::vector<char> read_all(const char *path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

template <typename T> bool read_at(const std::vector<char> &image, std::size_t offset, T *out)
{
    if (offset > image.size() || image.size() - offset < sizeof(T))
        return false;
    std::memcpy(out, image.data() + offset, sizeof(T));
    return true;
}

int failures = 0;

void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok)
        ++failures;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s EXECUTABLE [--require-static]\n", argv[0]);
        return 2;
    }
    const bool require_static = argc > 2 && std::strcmp(argv[2], "--require-static") == 0;
    const std::vector<char> image = read_all(argv[1]);
    Elf64_Ehdr header{};
    if (!read_at(image, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64) {
        std::fprintf(stderr, "%s: not an x86-64 ELF executable\n", argv[1]);
        return 2;
    }

    bool relro = false;
    bool interp = false;
    bool stack_seen = false;
    bool stack_executable = false;
    Elf64_Phdr dynamic{};
    bool has_dynamic = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read_at(image, header.e_phoff + std::size_t{i} * header.e_phentsize, &segment))
            return 2;
        if (segment.p_type == PT_GNU_RELRO)
            relro = true;
        if (segment.p_type == PT_INTERP)
            interp = true;
        if (segment.p_type == PT_GNU_STACK) {
            stack_seen = true;
            stack_executable = (segment.p_flags & PF_X) != 0;
        }
        if (segment.p_type == PT_DYNAMIC) {
            dynamic = segment;
            has_dynamic = true;
        }
    }

    bool bind_now = false;
    bool needed = false;
    for (std::size_t at = dynamic.p_offset; has_dynamic && at < dynamic.p_offset + dynamic.p_filesz;
         at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry{};
        if (!read_at(image, at, &entry) || entry.d_tag == DT_NULL)
            break;
        if ((entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW) != 0) ||
            (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW) != 0))
            bind_now = true;
        if (entry.d_tag == DT_NEEDED)
            needed = true;
    }

    check(relro, "PT_GNU_RELRO present");
    // A static non-PIE executable has no dynamic section and no lazy binding to turn off.
    check(bind_now || (!has_dynamic && header.e_type == ET_EXEC), "BIND_NOW");
    check(stack_seen && !stack_executable, "PT_GNU_STACK without PF_X");
    if (require_static) {
        check(!interp, "no PT_INTERP (needs no loader)");
        check(!needed, "no DT_NEEDED (needs no shared library)");
        std::printf("kind: %s\n", header.e_type == ET_DYN ? "static-pie" : "static");
    }
    return failures == 0 ? 0 : 1;
}
