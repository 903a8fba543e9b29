// What it costs to find that random bytes do not compress: gzipStream over 256 MiB of them,
// which gives up after its first 2 MiB (read, then screened), against deflating those 2 MiB
// at the best level on every processor, which is what the probe costs input that passes the
// screen (and what deciding cost every input longer than the probe before there was a screen).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>

#include "container/container.h"

using namespace ferroglyph;

namespace {

constexpr size_t kSize = size_t{256} << 20;

const Bytes& randomBytes() {
  static const Bytes b = [] {
    Bytes p(kSize);
    randombytes_buf(p.data(), p.size());
    return p;
  }();
  return b;
}

void BM_GiveUpOnRandom(benchmark::State& state) {
  const Bytes& body = randomBytes();
  for (auto _ : state) {
    size_t at = 0;
    auto z = container::gzipStream(
        [&](std::span<uint8_t> buf) -> Result<size_t> {
          const size_t n = std::min(buf.size(), body.size() - at);
          std::memcpy(buf.data(), body.data() + at, n);
          at += n;
          return n;
        },
        body.size(), [](ByteView) -> Status { return {}; });
    if (!z || z->has_value()) {
      state.SkipWithError("random bytes were not given up on");
      break;
    }
  }
}
BENCHMARK(BM_GiveUpOnRandom)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_DeflateProbeOfRandom(benchmark::State& state) {
  const ByteView probe = ByteView(randomBytes()).first(container::kGzipProbe);
  for (auto _ : state) {
    auto z = container::gzipCompress(probe);
    if (!z) {
      state.SkipWithError(z.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(z->data());
  }
}
BENCHMARK(BM_DeflateProbeOfRandom)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
