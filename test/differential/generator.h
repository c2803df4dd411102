// Random cases for the differential test, and their printable form.
// Owns how a case is drawn from (seed, index) alone, so that any case can be replayed by itself,
// and how a case and its bytes are shown when it fails.
#pragma once

#include "model.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace differential
{

Case generate(std::uint64_t seed, std::uint64_t index);

// One field per line; `full` shows every byte, otherwise long fields are cut.
std::string describe(const Case &c, bool full);

} // namespace differential
