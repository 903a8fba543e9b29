/*
 * Picks the thread count: a valid FERROGLYPH_THREADS wins, else the core count does. The variable
 * is read at first use, so later changes to it have no effect.
 */
#include "platform/threads.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "platform/env.h"

namespace ferroglyph::platform {

std::optional<size_t> ParseThreadSetting(std::string_view text) {
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up: "8x" is refused, as are "0" and "65".
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 64) {
    return std::nullopt;
  }
  return n;
}

std::optional<size_t> ThreadSetting() {
  static const std::optional<size_t> setting = [] {
    const auto v = GetEnv("FERROGLYPH_THREADS");
    return v ? ParseThreadSetting(*v) : std::nullopt;
  }();
  return setting;
}

size_t Threads() {
  if (const auto n = ThreadSetting()) return *n;
  // hardware_concurrency returns 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ferroglyph::platform
