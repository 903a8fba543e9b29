// ffprobe's JSON answer on any text: it parses or fails with a message, and what it gives back
// is what the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "video/video.h"

using namespace ferroglyph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = video::parseProbe(text);
  if (!r) {
    if (r.error().Message().empty()) std::abort();
    return 0;
  }
  // Names and counts come from the text itself: none can be longer than it.
  if (r->FormatName.size() > size) std::abort();
  for (const auto& s : r->Streams) {
    if (s.NbFrames.size() > size) std::abort();
  }
  return 0;
}
