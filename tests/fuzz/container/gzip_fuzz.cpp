// The bounded gzip reader on any bytes under any ceiling: it never gives more than the ceiling
// and fails with a message otherwise; and whatever the writer makes of the input reads back
// exactly, also split into two members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "container/container.h"

using namespace ferroglyph;
using namespace ferroglyph::container;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // A ceiling of up to 16 MiB from the first three bytes: enough to reach the growth paths,
  // small enough for the fuzzer's memory limit.
  const uint64_t ceiling = (uint64_t{data[0]} << 16) | (uint64_t{data[1]} << 8) | data[2];
  const ByteView in(data + 3, size - 3);

  auto out = gzipDecompress(in, ceiling);
  if (out && out->size() > ceiling) std::abort();
  if (!out && out.error().Message().empty()) std::abort();

  auto packed = gzipCompress(in);
  if (!packed) std::abort();
  auto back = gzipDecompress(*packed, in.size());
  if (!back || Bytes(in.begin(), in.end()) != *back) std::abort();
  // One byte less than the real size is refused, never cut short.
  if (!in.empty() && gzipDecompress(*packed, in.size() - 1)) std::abort();
  // Two members read as one stream.
  const size_t half = in.size() / 2;
  Bytes two;
  if (!gzipAppend(in.first(half), two) || !gzipAppend(in.subspan(half), two)) std::abort();
  auto joined = gzipDecompress(two, in.size());
  if (!joined || Bytes(in.begin(), in.end()) != *joined) std::abort();
  return 0;
}
