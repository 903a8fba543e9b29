// The payload block reader on any bytes (selector 0), and packing then opening any body under
// any name (selector 1): the block must open to the same body, and every name must come out
// safe.
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "container/container.h"

using namespace ferroglyph;
using namespace ferroglyph::container;

namespace {

bool safeName(const std::string& n) {
  if (n.empty() || n.size() > kMaxNameSize || n == "." || n == ".." || !ValidUTF8(n)) return false;
  for (unsigned char c : n) {
    if (c < 32 || c == 127 || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) !=
                                  std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  crypt::Digest fp{};
  if (data[0] & 2) fp[0] = 1;
  if ((data[0] & 1) == 0) {
    auto p = Open(in, fp);
    if (p) {
      if (!safeName(p->Name) || p->Body.size() != p->Size) std::abort();
    } else if (p.error().Message().empty()) {
      std::abort();
    }
    return 0;
  }
  // A name from the first bytes (length in the first byte), the rest as the body.
  if (in.empty()) return 0;
  const size_t nameLen = std::min<size_t>(in[0] * 5, in.size() - 1);
  PackOptions o;
  o.Name = std::string(AsText(in.subspan(1, nameLen)));
  o.ModTime = Time(std::chrono::seconds(static_cast<int64_t>(size) * 1000003 - 500000000));
  o.Compression = (data[0] & 4) ? CompressionGzip : CompressionNone;
  const ByteView body = in.subspan(1 + nameLen);
  auto b = PackWith(body, o);
  if (!b) std::abort();
  auto p = Open(*b, fp);
  if (!p || p->Body != Bytes(body.begin(), body.end()) || p->ModTime != o.ModTime ||
      !safeName(p->Name) || p->Name != SanitiseName(SanitiseName(o.Name))) {
    std::abort();
  }
  return 0;
}
