// Speed of the frame codec per profile: EncodeTo pictures per second (error correction,
// whitening, modulation and rendering), Decoder::Add pictures per second (location, sampling,
// calibration, demodulation, and since readings are placed as they arrive, the frame's
// header and checksums), Finish throughput in restored bytes per second, and the memory a
// decoder holds after a long static video.
//
//   bench_codec [google benchmark flags]
//   bench_codec dump <profile> <file> [pictures]
//       writes whole blocks of rendered pictures, at least `pictures` of them (default one
//       block), as raw grey frames for the side-by-side run against FFmpeg
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"

using namespace ferroglyph;

namespace {

std::shared_ptr<const codec::Codec> codecFor(const std::string& name) {
  auto p = profile::Lookup(name);
  if (!p) return nullptr;
  auto c = codec::New(*p);
  return c ? *c : nullptr;
}

Bytes randomBytes(int64_t n) {
  std::mt19937_64 rng(42);
  Bytes b(static_cast<size_t>(n));
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// One block of sealed-looking (random) bytes: the pictures of one whole block.
Bytes oneBlock(const codec::Codec& c) { return randomBytes(c.Layout().BlockPayload()); }

std::vector<GreyFrame> render(const codec::Codec& c, ByteView data, size_t limit) {
  std::vector<GreyFrame> out;
  (void)c.EncodeTo(data, [&](int, GreyFrame p) -> Status {
    if (out.size() < limit) out.push_back(std::move(p));
    return {};
  });
  return out;
}

void BM_EncodeTo(benchmark::State& state, const std::string& name) {
  const auto c = codecFor(name);
  const Bytes data = oneBlock(*c);
  int64_t pictures = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    (void)c->EncodeTo(data, [&](int, GreyFrame p) -> Status {
      sink += p.Pix[p.Pix.size() / 2];
      ++pictures;
      return {};
    });
  }
  benchmark::DoNotOptimize(sink);
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

void BM_DecoderAdd(benchmark::State& state, const std::string& name) {
  const auto c = codecFor(name);
  // A dozen distinct pictures, added in turn; the decoder is renewed after each round so
  // that its readings do not pile up.
  const std::vector<GreyFrame> pictures = render(*c, oneBlock(*c), 12);
  codec::Decoder d = c->NewDecoder();
  size_t k = 0;
  int64_t added = 0;
  for (auto _ : state) {
    d.Add(pictures[k]);
    ++added;
    if (++k == pictures.size()) {
      k = 0;
      state.PauseTiming();
      d = c->NewDecoder();
      state.ResumeTiming();
    }
  }
  if (d.Unreadable() != 0) state.SkipWithError("unreadable picture");
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(added), benchmark::Counter::kIsRate);
}

void BM_Finish(benchmark::State& state, const std::string& name) {
  const auto c = codecFor(name);
  // At least 1 MB or 16 blocks, so that building the coders once per Finish weighs as it
  // does on a real video.
  const int64_t block = c->Layout().BlockPayload();
  const int64_t blocks = std::min<int64_t>(16, std::max<int64_t>(1, (1 << 20) / block));
  const Bytes data = randomBytes(blocks * block);
  codec::Decoder d = c->NewDecoder();
  (void)c->EncodeTo(data, [&](int, GreyFrame p) -> Status {
    d.Add(p);
    return {};
  });
  for (auto _ : state) {
    auto out = d.Finish();
    if (!out || out->size() != data.size()) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// A static video: the same picture added `pictures` times. Reports the bytes the decoder holds
// afterwards (held/bytes) and per picture added (held/picture); a decoder that kept every
// reading would hold about FrameBytes x 9 bytes per picture.
void BM_StaticVideo(benchmark::State& state, const std::string& name) {
  const auto c = codecFor(name);
  const std::vector<GreyFrame> pictures = render(*c, oneBlock(*c), 1);
  const int64_t n = state.range(0);
  int64_t held = 0;
  for (auto _ : state) {
    codec::Decoder d = c->NewDecoder();
    for (int64_t i = 0; i < n; ++i) d.Add(pictures[0]);
    held = d.HeldBytes();
    if (d.Unreadable() != 0) state.SkipWithError("unreadable picture");
  }
  state.counters["held/bytes"] = static_cast<double>(held);
  state.counters["held/picture"] = static_cast<double>(held) / static_cast<double>(n);
  state.counters["pictures/s"] = benchmark::Counter(
      static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Writes whole blocks of pictures as raw 8-bit grey frames, row after row.
int dump(const std::string& name, const std::string& path, int64_t atLeast) {
  const auto c = codecFor(name);
  if (!c) {
    std::fprintf(stderr, "unknown profile %s\n", name.c_str());
    return 2;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return 1;
  }
  const int64_t perBlock = c->Layout().FramesPerBlock();
  const int64_t blocks = std::max<int64_t>(1, (atLeast + perBlock - 1) / perBlock);
  int frames = 0;
  const Status st = c->EncodeTo(randomBytes(blocks * c->Layout().BlockPayload()),
                                [&](int, GreyFrame p) -> Status {
                                  for (int y = 0; y < p.Height; ++y) {
                                    if (std::fwrite(p.Row(y), 1, static_cast<size_t>(p.Width), f) !=
                                        static_cast<size_t>(p.Width)) {
                                      return Fail(Errorf("short write"));
                                    }
                                  }
                                  ++frames;
                                  return {};
                                });
  if (std::fclose(f) != 0 || !st) {
    std::fprintf(stderr, "writing %s failed\n", path.c_str());
    return 1;
  }
  std::printf("%d %d %d\n", frames, c->Profile().Width, c->Profile().Height);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "dump") == 0) {
    return dump(argv[2], argv[3], argc == 5 ? std::atoll(argv[4]) : 0);
  }
  for (const std::string name : {"archive", "social", "social-hd"}) {
    benchmark::RegisterBenchmark(("EncodeTo/" + name).c_str(), BM_EncodeTo, name)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    benchmark::RegisterBenchmark(("DecoderAdd/" + name).c_str(), BM_DecoderAdd, name)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    benchmark::RegisterBenchmark(("Finish/" + name).c_str(), BM_Finish, name)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
  }
  benchmark::RegisterBenchmark("StaticVideo/archive", BM_StaticVideo, std::string("archive"))
      ->Arg(1500)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
