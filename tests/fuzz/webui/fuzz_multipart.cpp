// The interface's multipart reader on arbitrary bodies. The first byte picks the size of the
// reads the body arrives in; whatever the reads, the reader must come to the same form or the
// same error as when the body arrives whole. The memory budget is large enough that nothing is
// spooled to disk.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webui/multipart.h"

using namespace ferroglyph;
using namespace ferroglyph::webui;

namespace {

std::string summary(ByteView body, size_t step) {
  MultipartLimits lim;
  lim.MaxMemory = 64 << 20;
  lim.MaxFileSize = 1 << 20;
  lim.MaxParts = 50;
  lim.MaxHeaderBytes = 512;
  MultipartParser p("fuzzB", lim);
  for (size_t i = 0; i < body.size(); i += step) {
    size_t n = std::min(step, body.size() - i);
    if (auto st = p.Feed(body.subspan(i, n)); !st) return "error: " + st.error().Message();
  }
  if (auto st = p.Finish(); !st) return "error: " + st.error().Message();
  Form f = p.Take();
  std::string out;
  for (const auto& [k, v] : f.Values) out += "v " + k + "=" + v + "\n";
  for (auto& file : f.Files) {
    if (!file.Spool.Path().empty()) __builtin_trap();
    if (file.Size != static_cast<int64_t>(file.Memory.size())) __builtin_trap();
    out += "f " + file.Field + " " + file.FileName + "=" +
           std::string(file.Memory.begin(), file.Memory.end()) + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = static_cast<size_t>(data[0] % 37) + 1;
  ByteView body(data + 1, size - 1);
  if (summary(body, step) != summary(body, body.size() + 1)) __builtin_trap();
  return 0;
}
