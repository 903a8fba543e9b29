// How many threads the parallel work of a command may use.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ferroglyph::platform {

// The thread count FERROGLYPH_THREADS asks for, read once: nullopt when it is not set or not
// a whole number from 1 to 64, and the machine's cores decide.
std::optional<size_t> ThreadSetting();

// What a value of FERROGLYPH_THREADS asks for: a whole number from 1 to 64, else nothing.
std::optional<size_t> ParseThreadSetting(std::string_view text);

// The setting when there is one, else the machine's cores (at least one).
size_t Threads();

}  // namespace ferroglyph::platform
