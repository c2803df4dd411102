// Figures: what the responder has answered and holds, for its status page and its journal. Owns
// one mapping made before any fork: a cache-line slot per worker that only that worker writes and
// the supervisor's figures, each a relaxed atomic with no lock; the page sums the slots.
#pragma once

#include <cstddef>
#include <cstdint>

struct Flow;
struct JournalMarks;
enum class Failure : std::uint8_t;

// The shared mapping with `workers` slots (at least one), made before any fork; the start time
// is taken here. A later call keeps the first mapping. False when the mapping is refused: the
// process then counts into a slot of its own, which no other process sees.
bool open_figures(unsigned workers);

// This process counts into slot `worker` (0 for a single process).
void use_figures_slot(unsigned worker);

// A relayed request's answer has been framed: its status, from the flow's answer, and for a
// 500 its cause, from the flow's failure. Status and ping answers are not counted.
void count_answer(const Flow *flow);

// A request given up unanswered: aborted by its server, or its connection gone. `flow` is null
// when its parameters had not all come; a status or ping request is not counted.
void count_given_up(const Flow *flow);

// A request refused with FCGI_OVERLOADED.
void count_overloaded();

// What this process holds at the loop's coarse time now_ms, noted by the loop before each wait:
// connections and requests in hand, the bytes the bodies hold and the requests waiting for room.
void note_in_hand(long now_ms, std::size_t connections, std::size_t requests,
                  std::size_t body_bytes, std::size_t waiting_for_room);

// The supervisor's figures: the workers running now, and one more worker restarted.
void note_workers_running(unsigned running);
void count_worker_restarted();

// The figures summed over every slot, in the Prometheus text exposition format; always fits in
// FIGURES_CAPACITY bytes. Returns the length (0 when capacity is smaller than that bound).
inline constexpr std::size_t FIGURES_CAPACITY = 4096;
std::size_t render_figures(char *out, std::size_t capacity);

// For the journal: the 500s of one cause summed over every slot, the journal's marks (shared as
// the figures are), and whether this process writes the totals at its stop (a lone responder
// does; a worker of several leaves them to its supervisor).
std::uint64_t failures_counted(Failure cause);
JournalMarks *journal_marks();
bool writes_totals();
