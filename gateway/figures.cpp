// The responder's figures: the shared slots, the counting calls and the exposition text.
#include "figures.h"

#include "build_config.h"
#include "flow.h"
#include "journal.h"
#include "response_writer.h"

#include <sys/mman.h>

#include <cstring>
#include <ctime>
#include <string>

namespace
{

// A worker's figures, by their place in its slot: the answers by status, the 500s by cause (in
// Failure's order), and what it holds now.
enum SlotFigure : std::uint8_t {
    answered_200,
    answered_301,
    answered_400,
    answered_405,
    answered_500,
    failed_unreachable,
    failed_reset,
    failed_no_reply,
    failed_no_memory,
    given_up,
    overloaded,
    connections_held,
    requests_held,
    body_bytes_held,
    waiting_for_room,
    SLOT_FIGURES
};

// A 500's cause, from unreachable on, picks its figure by Failure's number.
static_assert(failed_no_memory - failed_unreachable + 1 == static_cast<int>(Failure::no_memory));

// One worker's figures, on cache lines of its own so that workers never share a line.
struct alignas(64) Slot {
    std::uint64_t figure[SLOT_FIGURES];
};

// The supervisor's figures and the journal's marks, ahead of the slots.
struct alignas(64) Shared {
    std::uint64_t slots;
    std::uint64_t start_time; // seconds since the epoch
    std::uint64_t workers_running;
    std::uint64_t workers_restarted;
    JournalMarks marks;
};

// Without a shared mapping the process counts here, alone.
struct Local {
    Shared shared;
    Slot slot;
};
Local local = {
    {.slots = 1, .start_time = 0, .workers_running = 1, .workers_restarted = 0, .marks = {}}, {}};

// The figures in use: the shared mapping once it is made, else the local ones.
Shared *shared = &local.shared;
Slot *slots = &local.slot;
Slot *own = &local.slot;
bool one_of_several = false; // a worker of a supervisor's
long loop_now_ms = 0;

// The compiler's atomic operations rather than std::atomic_ref, whose alignment check under the
// library's assertions links its reporter (and a demangler) into every CGI process's start-up.
std::uint64_t load(const std::uint64_t &figure)
{
    return __atomic_load_n(&figure, __ATOMIC_RELAXED);
}

void store(std::uint64_t &figure, std::uint64_t value)
{
    __atomic_store_n(&figure, value, __ATOMIC_RELAXED);
}

// Only this process writes its own slot, so a load and a store count without a locked add.
void bump(SlotFigure figure)
{
    store(own->figure[figure], load(own->figure[figure]) + 1);
}

// A slot's figure summed over every slot.
std::uint64_t summed(std::size_t figure)
{
    std::uint64_t sum = 0;
    const std::uint64_t count = load(shared->slots);
    for (std::uint64_t i = 0; i < count; ++i)
        sum += load(slots[i].figure[figure]);
    return sum;
}

// The status a relayed flow's answer is given with.
SlotFigure status_of(const Flow *flow)
{
    if (flow->answer == Answer::ok)
        return answered_200;
    if (flow->answer == Answer::redirect)
        return answered_301;
    if (flow->status == STATUS_METHOD_NOT_ALLOWED)
        return answered_405;
    if (flow->status == STATUS_BAD_REQUEST)
        return answered_400;
    return answered_500;
}

bool relayed(const Flow *flow)
{
    return flow->answer != Answer::figures && flow->answer != Answer::pong;
}

// A figure of the page: its name, type and help, and its lines, one per label value (or one
// line without a label), whose values are `count` consecutive entries of the page's values.
struct Family {
    const char *name;
    const char *type;
    const char *help;
    const char *label;
    const char *const *label_values;
    std::size_t count;
};

constexpr const char *STATUS_LABELS[] = {"200", "301", "400", "405", "500"};
constexpr const char *CAUSE_LABELS[] = {"unreachable", "reset", "no_reply", "no_memory"};
constexpr const char *VERSION_LABELS[] = {GATEWAY_VERSION};

// The page, in order; the values come in the same order (see gather).
constexpr Family FAMILIES[] = {
    {"requests_total", "counter", "Relayed requests answered, by status.", "status", STATUS_LABELS,
     5},
    {"failures_total", "counter", "Requests answered 500, by cause.", "cause", CAUSE_LABELS, 4},
    {"aborted_total", "counter",
     "Requests given up unanswered: aborted by the server, or their connection gone.", nullptr,
     nullptr, 1},
    {"overloaded_total", "counter", "Requests refused with FCGI_OVERLOADED.", nullptr, nullptr, 1},
    {"connections", "gauge", "Connections from the server held now.", nullptr, nullptr, 1},
    {"requests", "gauge", "Relayed requests in hand now.", nullptr, nullptr, 1},
    {"body_bytes", "gauge", "Bytes that request bodies hold now.", nullptr, nullptr, 1},
    {"waiting_for_room", "gauge", "Requests waiting for room for their body now.", nullptr, nullptr,
     1},
    {"workers_running", "gauge", "Worker processes running now.", nullptr, nullptr, 1},
    {"workers_restarted_total", "counter", "Worker processes started again after one died.",
     nullptr, nullptr, 1},
    {"start_time_seconds", "gauge", "When the responder started, in seconds since the epoch.",
     nullptr, nullptr, 1},
    {"info", "gauge", "The gateway's version.", "version", VERSION_LABELS, 1},
};
constexpr std::size_t PAGE_VALUES = SLOT_FIGURES + 4;

// The text being composed; with no `out` it only counts, for the bound below.
struct Text {
    char *out;
    std::size_t capacity;
    std::size_t length;
};

constexpr void append(Text *text, const char *bytes)
{
    const std::size_t n = std::char_traits<char>::length(bytes);
    if (text->out != nullptr && n <= text->capacity - text->length) {
        for (std::size_t i = 0; i < n; ++i)
            text->out[text->length + i] = bytes[i];
    }
    text->length += n;
}

constexpr void append_number(Text *text, std::uint64_t value)
{
    char digits[21] = {};
    std::size_t at = sizeof digits - 1;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(text, digits + at);
}

// 1. Each figure's HELP and TYPE lines; 2. its lines, with their labels; the values in order.
constexpr void compose(Text *text, const std::uint64_t *values)
{
    std::size_t next = 0;
    for (const Family &family : FAMILIES) {
        append(text, "# HELP cgi_gateway_");
        append(text, family.name);
        append(text, " ");
        append(text, family.help);
        append(text, "\n# TYPE cgi_gateway_");
        append(text, family.name);
        append(text, " ");
        append(text, family.type);
        append(text, "\n");
        for (std::size_t i = 0; i < family.count; ++i) {
            append(text, "cgi_gateway_");
            append(text, family.name);
            if (family.label != nullptr) {
                append(text, "{");
                append(text, family.label);
                append(text, "=\"");
                append(text, family.label_values[i]);
                append(text, "\"}");
            }
            append(text, " ");
            append_number(text, values[next++]);
            append(text, "\n");
        }
    }
}

// The longest page: every value at its most digits.
constexpr std::size_t longest_page()
{
    std::uint64_t values[PAGE_VALUES] = {};
    for (std::uint64_t &value : values)
        value = UINT64_MAX;
    Text text{nullptr, 0, 0};
    compose(&text, values);
    return text.length;
}
static_assert(longest_page() <= FIGURES_CAPACITY);

constexpr std::size_t family_lines()
{
    std::size_t lines = 0;
    for (const Family &family : FAMILIES)
        lines += family.count;
    return lines;
}
static_assert(family_lines() == PAGE_VALUES);

// The page's values, in the order of FAMILIES.
void gather(std::uint64_t *values)
{
    for (std::size_t i = 0; i < SLOT_FIGURES; ++i)
        values[i] = summed(i);
    values[SLOT_FIGURES] = load(shared->workers_running);
    values[SLOT_FIGURES + 1] = load(shared->workers_restarted);
    values[SLOT_FIGURES + 2] = load(shared->start_time);
    values[SLOT_FIGURES + 3] = 1;
}

} // namespace

bool open_figures(unsigned workers)
{
    if (shared != &local.shared)
        return true;
    const unsigned count = workers == 0 ? 1 : workers;
    const auto start = static_cast<std::uint64_t>(std::time(nullptr));
    void *room = mmap(nullptr, sizeof(Shared) + count * sizeof(Slot), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (room != MAP_FAILED) {
        shared = static_cast<Shared *>(room);
        slots = reinterpret_cast<Slot *>(shared + 1);
        own = slots;
        store(shared->slots, count);
    }
    store(shared->start_time, start);
    store(shared->workers_running, count);
    return room != MAP_FAILED;
}

void use_figures_slot(unsigned worker)
{
    if (worker < load(shared->slots))
        own = &slots[worker];
    one_of_several = load(shared->slots) > 1;
}

void count_answer(const Flow *flow)
{
    if (!relayed(flow))
        return;
    const SlotFigure status = status_of(flow);
    bump(status);
    if (status == answered_500 && flow->failure != Failure::none) {
        bump(static_cast<SlotFigure>(failed_unreachable + static_cast<int>(flow->failure) - 1));
        journal_failure(flow->failure, loop_now_ms);
    }
}

void count_given_up(const Flow *flow)
{
    if (flow == nullptr || relayed(flow))
        bump(given_up);
}

void count_overloaded()
{
    bump(overloaded);
}

void note_in_hand(long now_ms, std::size_t connections, std::size_t requests,
                  std::size_t body_bytes, std::size_t waiting)
{
    loop_now_ms = now_ms;
    store(own->figure[connections_held], connections);
    store(own->figure[requests_held], requests);
    store(own->figure[body_bytes_held], body_bytes);
    store(own->figure[waiting_for_room], waiting);
    journal_tick(now_ms);
}

void note_workers_running(unsigned running)
{
    store(shared->workers_running, running);
}

void count_worker_restarted()
{
    store(shared->workers_restarted, load(shared->workers_restarted) + 1);
}

std::uint64_t failures_counted(Failure cause)
{
    return cause == Failure::none
               ? 0
               : summed(failed_unreachable + static_cast<std::size_t>(cause) - 1);
}

JournalMarks *journal_marks()
{
    return &shared->marks;
}

bool writes_totals()
{
    return !one_of_several;
}

std::size_t render_figures(char *out, std::size_t capacity)
{
    if (capacity < longest_page())
        return 0;
    std::uint64_t values[PAGE_VALUES];
    gather(values);
    Text text{out, capacity, 0};
    compose(&text, values);
    return text.length;
}
