// Writes the pictures the codec renders for N random bytes to standard output as raw 8-bit grey,
// so that FFmpeg alone can be timed on exactly the kind of pictures ferroglyph hands it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "codec/codec.h"
#include "profile/profile.h"

using namespace ferroglyph;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_render_raw PROFILE BYTES > frames.gray\n");
    return 2;
  }
  auto p = profile::Lookup(argv[1]);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    return 1;
  }
  auto c = codec::New(*p);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    return 1;
  }
  Bytes data(std::strtoull(argv[2], nullptr, 10));
  std::mt19937_64 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto st = (*c)->EncodeTo(data, [](int, GreyFrame pic) -> Status {
    for (int y = 0; y < pic.Height; ++y) {
      if (std::fwrite(pic.Row(y), 1, pic.Width, stdout) != static_cast<size_t>(pic.Width)) {
        return Fail(Errorf("write failed"));
      }
    }
    return {};
  });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
