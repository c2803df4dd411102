// Reads an x86-64 ELF executable and fails unless it carries the gateway's hardening.
// Usage: elf_check EXECUTABLE [--require-static] [--expect-refusal CHECK]
// One line per check: "ok", "FAIL", or "skip" where the file keeps no trace to check it by.
// Exit status 0 when nothing fails; with --expect-refusal, 0 only when the checks named CHECK
// fail and no other does, which is how a test shows that a weakened probe is refused, and why.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace
{

struct Symbol {
    std::string_view name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    unsigned char type = 0;
    unsigned char bind = 0;
};

struct Elf {
    std::vector<char> bytes;
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Shdr> sections;
    std::vector<Elf64_Dyn> dynamic;
    std::vector<Symbol> symtab; // empty once stripped
    std::vector<Symbol> dynsym; // what a stripped file still names
};

template <typename T> bool read_at(const std::vector<char> &bytes, std::uint64_t offset, T *out)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

std::string_view contents(const Elf &elf, const Elf64_Shdr &section)
{
    if (section.sh_type == SHT_NOBITS || section.sh_offset > elf.bytes.size() ||
        elf.bytes.size() - section.sh_offset < section.sh_size)
        return {};
    return {elf.bytes.data() + section.sh_offset, section.sh_size};
}

std::string_view section_name(const Elf &elf, const Elf64_Shdr &section)
{
    if (elf.header.e_shstrndx >= elf.sections.size())
        return {};
    const std::string_view names = contents(elf, elf.sections[elf.header.e_shstrndx]);
    if (section.sh_name >= names.size())
        return {};
    return names.substr(section.sh_name).substr(0, names.substr(section.sh_name).find('\0'));
}

const Elf64_Shdr *find_section(const Elf &elf, std::string_view name)
{
    for (const Elf64_Shdr &s : elf.sections)
        if (section_name(elf, s) == name)
            return &s;
    return nullptr;
}

std::vector<Symbol> read_symbols(const Elf &elf, unsigned type)
{
    std::vector<Symbol> out;
    for (const Elf64_Shdr &s : elf.sections) {
        if (s.sh_type != type || s.sh_link >= elf.sections.size())
            continue;
        const std::string_view names = contents(elf, elf.sections[s.sh_link]);
        for (std::uint64_t at = s.sh_offset; at + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym raw{};
            if (!read_at(elf.bytes, at, &raw) || raw.st_name >= names.size())
                break;
            Symbol sym;
            sym.name = names.substr(raw.st_name).substr(0, names.substr(raw.st_name).find('\0'));
            sym.address = raw.st_shndx == SHN_UNDEF ? 0 : raw.st_value;
            sym.size = raw.st_size;
            sym.type = ELF64_ST_TYPE(raw.st_info);
            sym.bind = ELF64_ST_BIND(raw.st_info);
            out.push_back(sym);
        }
    }
    return out;
}

bool load(const char *path, Elf *elf)
{
    std::ifstream file(path, std::ios::binary);
    elf->bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    const Elf64_Ehdr &h = elf->header;
    if (!read_at(elf->bytes, 0, &elf->header) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
        h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_machine != EM_X86_64)
        return false;
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        Elf64_Phdr p{};
        if (!read_at(elf->bytes, h.e_phoff + std::uint64_t{i} * h.e_phentsize, &p))
            return false;
        elf->segments.push_back(p);
    }
    for (unsigned i = 0; i < h.e_shnum; ++i) {
        Elf64_Shdr s{};
        if (!read_at(elf->bytes, h.e_shoff + std::uint64_t{i} * h.e_shentsize, &s))
            return false;
        elf->sections.push_back(s);
    }
    for (const Elf64_Phdr &p : elf->segments) {
        for (std::uint64_t at = p.p_offset;
             p.p_type == PT_DYNAMIC && at + sizeof(Elf64_Dyn) <= p.p_offset + p.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d{};
            if (!read_at(elf->bytes, at, &d) || d.d_tag == DT_NULL)
                break;
            elf->dynamic.push_back(d);
        }
    }
    elf->symtab = read_symbols(*elf, SHT_SYMTAB);
    elf->dynsym = read_symbols(*elf, SHT_DYNSYM);
    return true;
}

// --- the machine code -------------------------------------------------------------------------

struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// A direct or GOT-indirect call or jump, with every name its target goes by.
struct Call {
    std::uint64_t site = 0;
    std::vector<std::string_view> callee;
};

struct Code {
    const Elf *elf = nullptr;
    std::vector<const Elf64_Shdr *> sections; // the executable ones
};

Code code_of(const Elf &elf)
{
    Code code{&elf, {}};
    for (const Elf64_Shdr &s : elf.sections)
        if (s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_EXECINSTR) != 0)
            code.sections.push_back(&s);
    return code;
}

// The bytes from address to the end of its section (empty outside the code).
std::string_view bytes_at(const Code &code, std::uint64_t address)
{
    for (const Elf64_Shdr *s : code.sections)
        if (address >= s->sh_addr && address < s->sh_addr + s->sh_size)
            return contents(*code.elf, *s).substr(address - s->sh_addr);
    return {};
}

std::uint32_t u32(std::string_view bytes, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

std::uint64_t rel32_target(std::uint64_t next, std::uint32_t raw)
{
    return next +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(raw)));
}

class Names
{
  public:
    explicit Names(const Elf &elf) : elf_(elf), code_(code_of(elf))
    {
        for (const std::vector<Symbol> *table : {&elf.symtab, &elf.dynsym})
            for (const Symbol &s : *table)
                if ((s.type == STT_FUNC || s.type == STT_GNU_IFUNC) && s.address != 0)
                    functions_.push_back(s);
        // GOT slots of imported functions, for calls through the PLT or straight through the GOT.
        for (const Elf64_Shdr &s : elf.sections) {
            if (s.sh_type != SHT_RELA || s.sh_link >= elf.sections.size() ||
                elf.sections[s.sh_link].sh_type != SHT_DYNSYM)
                continue;
            for (std::uint64_t at = s.sh_offset; at + sizeof(Elf64_Rela) <= s.sh_offset + s.sh_size;
                 at += sizeof(Elf64_Rela)) {
                Elf64_Rela r{};
                if (!read_at(elf.bytes, at, &r))
                    break;
                const auto type = ELF64_R_TYPE(r.r_info);
                const auto index = ELF64_R_SYM(r.r_info);
                if ((type == R_X86_64_JUMP_SLOT || type == R_X86_64_GLOB_DAT) && index != 0 &&
                    index < elf.dynsym.size())
                    slots_.push_back({elf.dynsym[index].name, r.r_offset, 0, 0, 0});
            }
        }
    }

    bool any() const
    {
        return !functions_.empty() || !slots_.empty();
    }

    std::vector<std::string_view> at(std::uint64_t address) const
    {
        std::vector<std::string_view> names;
        for (const Symbol &f : functions_)
            if (f.address == address)
                names.push_back(f.name);
        if (names.empty()) {
            // A PLT entry is a jump through one GOT slot.
            const std::string_view stub = bytes_at(code_, address).substr(0, 16);
            for (std::size_t i = 0; i + 6 <= stub.size(); ++i)
                if (stub[i] == '\xff' && stub[i + 1] == '\x25')
                    return slot(rel32_target(address + i + 6, u32(stub, i + 2)));
        }
        return names;
    }

    std::vector<std::string_view> slot(std::uint64_t got) const
    {
        std::vector<std::string_view> names;
        for (const Symbol &s : slots_)
            if (s.address == got)
                names.push_back(s.name);
        return names;
    }

    // Every call and jump in the code whose target has a name.
    std::vector<Call> calls() const
    {
        std::vector<Call> out;
        for (const Elf64_Shdr *s : code_.sections) {
            const std::string_view b = contents(elf_, *s);
            for (std::size_t i = 0; i + 6 <= b.size(); ++i) {
                const std::uint64_t site = s->sh_addr + i;
                std::vector<std::string_view> callee;
                if (b[i] == '\xe8' || b[i] == '\xe9')
                    callee = at(rel32_target(site + 5, u32(b, i + 1)));
                else if (b[i] == '\xff' && (b[i + 1] == '\x15' || b[i + 1] == '\x25'))
                    callee = slot(rel32_target(site + 6, u32(b, i + 2)));
                if (!callee.empty())
                    out.push_back({site, std::move(callee)});
            }
        }
        return out;
    }

    const Code &code() const
    {
        return code_;
    }

  private:
    const Elf &elf_;
    Code code_;
    std::vector<Symbol> functions_;
    std::vector<Symbol> slots_; // name and GOT address
};

bool linked(const Elf &elf, std::string_view name)
{
    for (const std::vector<Symbol> *table : {&elf.symtab, &elf.dynsym})
        for (const Symbol &s : *table)
            if (s.name == name)
                return true;
    return false;
}

// The program's own functions: main and every C++ function outside the standard library's
// namespaces (the C library is C, and the gateway and the probe are C++).
bool own_function(std::string_view name)
{
    if (name == "main")
        return true;
    if (!name.starts_with("_Z"))
        return false;
    for (const std::string_view library :
         {"_ZSt", "_ZNSt", "_ZNKSt", "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx", "_ZN10__cxxabiv1",
          "_ZNK10__cxxabiv1", "_ZGTt", "_Znw", "_Zna", "_Zdl", "_Zda", "_ZTh", "_ZTv"})
        if (name.starts_with(library))
            return false;
    return true;
}

// Where the program's own code lies: its functions when the symbol table names them; all of
// .text for a dynamic executable without one, as the libraries' code is elsewhere; nothing for
// a stripped static one, where the C library's code cannot be told apart.
std::vector<Range> own_code(const Elf &elf, bool is_dynamic, bool *known)
{
    std::vector<Range> ranges;
    *known = true;
    if (!elf.symtab.empty()) {
        for (const Symbol &s : elf.symtab)
            if (s.type == STT_FUNC && s.address != 0 && s.size > 0 && own_function(s.name))
                ranges.push_back({s.address, s.address + s.size});
    } else if (const Elf64_Shdr *text = find_section(elf, ".text"); text && is_dynamic) {
        ranges.push_back({text->sh_addr, text->sh_addr + text->sh_size});
    } else {
        *known = false;
    }
    return ranges;
}

bool inside(const std::vector<Range> &ranges, std::uint64_t address)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const Range &r) { return address >= r.begin && address < r.end; });
}

// How many places in the ranges the matcher accepts (it sees the bytes from each place on).
template <typename Match>
int count_in(const Code &code, const std::vector<Range> &ranges, Match match)
{
    int found = 0;
    for (const Range &r : ranges) {
        const std::string_view b = bytes_at(code, r.begin).substr(0, r.end - r.begin);
        for (std::size_t i = 0; i < b.size(); ++i)
            found += match(b.substr(i)) ? 1 : 0;
    }
    return found;
}

// mov %fs:0x28,%reg or sub %fs:0x28,%reg: reading the stack guard.
bool reads_stack_guard(std::string_view b)
{
    return b.size() >= 9 && b[0] == '\x64' && (b[1] == '\x48' || b[1] == '\x4c') &&
           (b[2] == '\x8b' || b[2] == '\x2b') && (b[3] & '\xc7') == '\x04' && b[4] == '\x25' &&
           u32(b, 5) == 0x28;
}

// sub $imm32,%rsp with more than one 4 KiB page: a frame allocated without touching its pages.
bool allocates_unprobed(std::string_view b)
{
    return b.size() >= 7 && b[0] == '\x48' && b[1] == '\x81' && b[2] == '\xec' &&
           u32(b, 3) > 4096 && u32(b, 3) < 0x80000000U;
}

// orq $0x0,(%rsp): the probe that touches each new page of a large frame.
bool probes_stack(std::string_view b)
{
    return b.size() >= 5 && b.substr(0, 5) == std::string_view("\x48\x83\x0c\x24\x00", 5);
}

// The checked printf family passes __USE_FORTIFY_LEVEL - 1 as its flag; this is the register
// that carries it (mov $imm32 opcode), or 0 for other functions.
char flag_register(std::string_view name)
{
    while (name.starts_with('_'))
        name.remove_prefix(1);
    for (const std::string_view f : {"printf_chk", "vprintf_chk", "wprintf_chk", "vwprintf_chk"})
        if (name == f)
            return '\xbf'; // %edi
    for (const std::string_view f : {"fprintf_chk", "vfprintf_chk", "dprintf_chk", "vdprintf_chk",
                                     "sprintf_chk", "vsprintf_chk", "asprintf_chk", "vasprintf_chk",
                                     "fwprintf_chk", "vfwprintf_chk", "syslog_chk", "vsyslog_chk"})
        if (name == f)
            return '\xbe'; // %esi
    for (const std::string_view f :
         {"snprintf_chk", "vsnprintf_chk", "swprintf_chk", "vswprintf_chk"})
        if (name == f)
            return '\xba'; // %edx
    return 0;
}

// The flag loaded into reg by the nearest mov $imm32 in the 48 bytes before the call, or -1.
long flag_before(const Code &code, std::uint64_t site, char reg)
{
    const std::uint64_t from = site >= 48 ? site - 48 : 0;
    const std::string_view b = bytes_at(code, from).substr(0, site - from);
    for (std::size_t end = b.size(); end >= 5; --end)
        if (b[end - 5] == reg && u32(b, end - 4) < 16)
            return static_cast<long>(u32(b, end - 4));
    return -1;
}

// --- the recorded compiler options -----------------------------------------------------------

// One string per distinct compilation unit ("GNU C++20 12.2.0 -O2 ..."), from
// -frecord-gcc-switches; strip leaves the section in place.
std::vector<std::vector<std::string_view>> recorded_units(const Elf &elf)
{
    std::vector<std::vector<std::string_view>> units;
    const Elf64_Shdr *s = find_section(elf, ".GCC.command.line");
    if (s == nullptr)
        return units;
    std::string_view all = contents(elf, *s);
    while (!all.empty()) {
        const std::string_view unit = all.substr(0, all.find('\0'));
        all.remove_prefix(std::min(all.size(), unit.size() + 1));
        if (!unit.starts_with("GNU "))
            continue;
        std::vector<std::string_view> words;
        for (std::string_view rest = unit; !rest.empty();) {
            const std::string_view word = rest.substr(0, rest.find(' '));
            rest.remove_prefix(std::min(rest.size(), word.size() + 1));
            words.push_back(word);
        }
        units.push_back(std::move(words));
    }
    return units;
}

// The last of the unit's options that starts with one of the prefixes (the one that counts).
std::string_view last_option(const std::vector<std::string_view> &unit,
                             std::initializer_list<std::string_view> prefixes)
{
    std::string_view last;
    for (const std::string_view word : unit)
        for (const std::string_view p : prefixes)
            if (word.starts_with(p))
                last = word;
    return last;
}

// --- the verdict -------------------------------------------------------------------------------

std::set<std::string> failed;
std::set<std::string> held;
std::set<std::string> skipped;

void check(const char *id, bool ok, const std::string &what)
{
    std::printf("%s [%s] %s\n", ok ? "ok  " : "FAIL", id, what.c_str());
    (ok ? held : failed).insert(id);
}

// A check the file keeps no trace for. Another check of the same property must hold instead.
void skip(const char *id, const std::string &what)
{
    std::printf("skip [%s] %s\n", id, what.c_str());
    skipped.insert(id);
}

void refuse_unchecked()
{
    for (const std::string &id : skipped)
        if (!held.contains(id) && !failed.contains(id))
            check(id.c_str(), false, "nothing left in the file to check this by");
}

void check_structure(const Elf &elf, bool require_static)
{
    bool relro = false;
    bool interp = false;
    bool stack_seen = false;
    bool stack_executable = false;
    for (const Elf64_Phdr &p : elf.segments) {
        relro = relro || p.p_type == PT_GNU_RELRO;
        interp = interp || p.p_type == PT_INTERP;
        if (p.p_type == PT_GNU_STACK) {
            stack_seen = true;
            stack_executable = (p.p_flags & PF_X) != 0;
        }
    }
    bool bind_now = false;
    bool needed = false;
    bool pie = false;
    for (const Elf64_Dyn &d : elf.dynamic) {
        bind_now = bind_now || (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_BIND_NOW) != 0) ||
                   (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_NOW) != 0);
        pie = pie || (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE) != 0);
        needed = needed || d.d_tag == DT_NEEDED;
    }
    if (require_static) {
        check("static-pie", elf.header.e_type == ET_DYN && pie,
              "ET_DYN with DF_1_PIE: position-independent");
        check("static-pie", !interp, "no PT_INTERP: needs no loader");
        check("static-pie", !needed, "no DT_NEEDED: needs no shared library");
    }
    check("relro", relro, "PT_GNU_RELRO: relocated data made read-only");
    // A static executable that is not position-independent has nothing to bind.
    check("bind-now", bind_now || (elf.dynamic.empty() && elf.header.e_type == ET_EXEC),
          "BIND_NOW: everything bound before main, so RELRO covers the GOT");
    check("nx-stack", stack_seen && !stack_executable, "PT_GNU_STACK without PF_X");
}

void check_recorded_options(const Elf &elf)
{
    const auto units = recorded_units(elf);
    check("recorded-options", !units.empty(),
          ".GCC.command.line records " + std::to_string(units.size()) + " compilation unit(s)");
    if (units.empty())
        return;
    bool protector = true;
    bool clash = true;
    bool cf = true;
    for (const auto &unit : units) {
        const std::string_view p = last_option(unit, {"-fstack-protector", "-fno-stack-protector"});
        protector = protector && (p == "-fstack-protector-strong" || p == "-fstack-protector-all");
        clash = clash &&
                last_option(unit, {"-fstack-clash-protection", "-fno-stack-clash-protection"}) ==
                    "-fstack-clash-protection";
        cf = cf && last_option(unit, {"-fcf-protection"}) == "-fcf-protection=full";
    }
    check("stack-protector", protector, "every unit built with -fstack-protector-strong (or -all)");
    check("stack-clash", clash, "every unit built with -fstack-clash-protection");
    check("cf-protection", cf, "every unit built with -fcf-protection=full");
}

void check_code(const Elf &elf)
{
    bool is_dynamic = false;
    for (const Elf64_Phdr &p : elf.segments)
        is_dynamic = is_dynamic || p.p_type == PT_INTERP;
    const Names names(elf);
    bool attributed = false;
    const std::vector<Range> own = own_code(elf, is_dynamic, &attributed);
    const char *const no_symbols = "needs the symbol table (stripped)";
    const char *const unattributed =
        "needs the symbol table: a stripped static file mixes its code with the C library's";

    // The stack protector.
    if (names.any())
        check("stack-protector", linked(elf, "__stack_chk_fail"), "__stack_chk_fail is linked");
    else
        skip("stack-protector", std::string("__stack_chk_fail is linked: ") + no_symbols);
    if (attributed)
        check("stack-protector", count_in(names.code(), own, reads_stack_guard) > 0,
              "the program's own code reads the stack guard (%fs:0x28)");
    else
        skip("stack-protector", std::string("own code reads the stack guard: ") + unattributed);

    // Stack-clash protection: a frame larger than a page is allocated a page at a time, each
    // page touched, so it cannot jump over the guard page below the stack.
    if (attributed) {
        const int unprobed = count_in(names.code(), own, allocates_unprobed);
        const int probes = count_in(names.code(), own, probes_stack);
        check("stack-clash", unprobed == 0,
              "the program's own code never allocates more than 4096 bytes of stack at once (" +
                  std::to_string(unprobed) + " such allocations, " + std::to_string(probes) +
                  " page probes)");
    } else {
        skip("stack-clash", std::string("own frames probe each page: ") + unattributed);
    }

    // -fcf-protection: an end-branch landing pad at each entry that other code may call.
    if (!elf.symtab.empty()) {
        int without = 0;
        int with = 0;
        for (const Symbol &s : elf.symtab) {
            if (s.type != STT_FUNC || s.address == 0 || s.size < 4 || s.bind != STB_GLOBAL ||
                !own_function(s.name))
                continue;
            const bool pad = bytes_at(names.code(), s.address).substr(0, 4) ==
                             std::string_view("\xf3\x0f\x1e\xfa", 4);
            ++(pad ? with : without);
        }
        check("cf-protection", with > 0 && without == 0,
              "the program's own global functions start with endbr64 (" + std::to_string(with) +
                  " do, " + std::to_string(without) + " do not)");
    } else {
        skip("cf-protection", std::string("own functions start with endbr64: ") + no_symbols);
    }

    // _FORTIFY_SOURCE: calls go to the checked entry points, and the printf family's flag
    // argument tells the level (it is the level minus one).
    if (!names.any()) {
        skip("fortify", std::string("checked calls and their level: ") + no_symbols);
    } else {
        // A stripped static file still names the checked functions it exports for this check;
        // the C library itself never calls them, so all of its code may be searched.
        int checked = 0;
        int level3 = 0;
        int other_level = 0;
        for (const Call &c : names.calls()) {
            if (attributed && !inside(own, c.site))
                continue;
            const bool is_checked =
                std::any_of(c.callee.begin(), c.callee.end(), [](std::string_view n) {
                    return n.starts_with("__") && n.ends_with("_chk");
                });
            if (!is_checked)
                continue;
            ++checked;
            for (const std::string_view n : c.callee) {
                if (const char reg = flag_register(n); reg != 0) {
                    const long flag = flag_before(names.code(), c.site, reg);
                    if (flag >= 0)
                        ++(flag == 2 ? level3 : other_level);
                    break;
                }
            }
        }
        check("fortify", checked > 0,
              "calls go to checked functions (__*_chk): " + std::to_string(checked) + " calls");
        // Only a printf-family call tells the level; a program without one cannot show it.
        if (level3 + other_level == 0)
            skip("fortify", "_FORTIFY_SOURCE=3: no printf-family checked call whose flag is seen");
        else
            check("fortify", other_level == 0,
                  "_FORTIFY_SOURCE=3: flag 2 in every printf-family checked call whose flag is "
                  "seen (" +
                      std::to_string(level3) + " with 2, " + std::to_string(other_level) +
                      " other)");
    }

    if (names.any())
        check("gets", !linked(elf, "gets") && !linked(elf, "_IO_gets"), "gets is not linked");
    else
        skip("gets", std::string("gets is not linked: ") + no_symbols);
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = nullptr;
    bool require_static = false;
    const char *expected = nullptr;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--require-static") == 0)
            require_static = true;
        else if (std::strcmp(argv[i], "--expect-refusal") == 0 && i + 1 < argc)
            expected = argv[++i];
        else if (path == nullptr && argv[i][0] != '-')
            path = argv[i];
        else
            usage = true;
    }
    if (path == nullptr || usage) {
        std::fprintf(stderr,
                     "usage: elf_check EXECUTABLE [--require-static] [--expect-refusal CHECK]\n");
        return 2;
    }
    Elf elf;
    if (!load(path, &elf)) {
        std::fprintf(stderr, "%s: not an x86-64 ELF executable\n", path);
        return 2;
    }
    check_structure(elf, require_static);
    check_recorded_options(elf);
    check_code(elf);
    refuse_unchecked();

    if (expected == nullptr)
        return failed.empty() ? 0 : 1;
    std::string got;
    for (const std::string &id : failed)
        got += (got.empty() ? "" : " ") + id;
    const bool as_expected = failed.size() == 1 && *failed.begin() == expected;
    std::printf("%s: refused by [%s], expected [%s] alone\n", as_expected ? "ok" : "FAIL",
                got.c_str(), expected);
    return as_expected ? 0 : 1;
}
