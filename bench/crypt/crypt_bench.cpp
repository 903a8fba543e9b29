// Sealing and opening 256 MiB in memory (default chunk size, to an identity), one Argon2id
// derivation at the default costs, and packing a text file with gzip.
//
// BM_PackGzip reads the file named by FG_BENCH_TEXT (bench/crypt/side_by_side.sh makes one).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "container/container.h"
#include "crypt/argon2id.h"
#include "crypt/argon2id_kernels.h"
#include "crypt/header.h"
#include "crypt/stream.h"

using namespace ferroglyph;

namespace {

constexpr size_t kSize = size_t{256} << 20;

// Filled on the first call and kept, so BM_Seal and BM_Open share one 256 MiB buffer; both call
// this before their timed loops, which keeps the filling out of the figures.
const Bytes& plaintext() {
  static const Bytes b = [] {
    Bytes p(kSize);
    randombytes_buf(p.data(), p.size());
    return p;
  }();
  return b;
}

// Generated once for the process, so the public half BM_Open seals to belongs to the private
// identity it opens with. The static also outlives the pointers to it held in SealOptions.
const crypt::PrivateIdentity& identity() {
  static const crypt::PrivateIdentity id = *crypt::GenerateIdentity();
  return id;
}

void BM_Seal(benchmark::State& state) {
  crypt::SealOptions o;
  o.Recipient = &identity().Public;
  const Bytes& p = plaintext();
  for (auto _ : state) {
    auto c = crypt::Seal(p, o);
    if (!c) state.SkipWithError(c.error().Message().c_str());
    benchmark::DoNotOptimize(c->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Open(benchmark::State& state) {
  crypt::SealOptions o;
  o.Recipient = &identity().Public;
  const auto c = crypt::Seal(plaintext(), o);
  for (auto _ : state) {
    auto p = crypt::Open(*c, {}, &identity());
    if (!p) state.SkipWithError(p.error().Message().c_str());
    benchmark::DoNotOptimize(p->data());
  }
  // Counts the plaintext restored, kSize per iteration, rather than the sealed length, so the rate
  // compares directly with BM_Seal's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Times the derivation through Header with its cost fields filled in by hand, where
// BM_Argon2idCore calls Argon2id directly and picks the core.
void BM_Argon2idDefault(benchmark::State& state) {
  crypt::Header h;
  h.Mode = crypt::ModePassphrase;
  h.argonTime = crypt::kDefaultArgonTime;
  h.argonMemory = crypt::kDefaultArgonMemory;
  h.argonLanes = crypt::kDefaultArgonLanes;
  // Copies exactly 16 characters, so the literal's terminating zero stays out of the salt.
  std::memcpy(h.argonSalt.data(), "saltsaltsaltsalt", 16);
  for (auto _ : state) {
    auto k = h.passphraseMasterKey(AsBytes("password"));
    if (!k) state.SkipWithError(k.error().Message().c_str());
    benchmark::DoNotOptimize(k->data());
  }
}
BENCHMARK(BM_Argon2idDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Argon2id at the default costs with one core (0 portable, 1 AVX2, 2 AVX-512) and a thread
// count (0: one per processor, at most the lanes).
void BM_Argon2idCore(benchmark::State& state) {
  const auto core = static_cast<crypt::Argon2Core>(state.range(0));
  if (!crypt::Argon2CoreAvailable(core)) {
    // Skipping applies to this argument set alone: the return ends this run before its loop, and
    // the other cores are still measured.
    state.SkipWithError("this processor lacks the core");
    return;
  }
  crypt::Argon2idParams p;
  p.Time = crypt::kDefaultArgonTime;
  p.MemoryKiB = crypt::kDefaultArgonMemory;
  p.Lanes = crypt::kDefaultArgonLanes;
  p.Threads = static_cast<uint32_t>(state.range(1));
  uint8_t tag[32];
  for (auto _ : state) {
    auto st = crypt::Argon2id(AsBytes("password"), AsBytes("saltsaltsaltsalt"), p, tag, core);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(tag);
  }
  state.SetLabel(crypt::Argon2CoreName(core));
}
// Six runs: each of the three cores with thread counts 0 and 1. Wall-clock time matters here,
// since the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_Argon2idCore)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"core", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// One block compression (the inner step of Argon2), in the pass-after-the-first form.
void BM_Argon2Fill(benchmark::State& state) {
  const auto core = static_cast<crypt::Argon2Core>(state.range(0));
  if (!crypt::Argon2CoreAvailable(core)) {
    state.SkipWithError("this processor lacks the core");
    return;
  }
  crypt::detail::Argon2FillFn fill = crypt::detail::Argon2FillPortable;
#ifdef FG_ARGON2_SIMD
  // The SIMD functions are named only under the macro; core 0 keeps the portable one chosen above.
  if (core == crypt::Argon2Core::Avx2) fill = crypt::detail::Argon2FillAvx2;
  if (core == crypt::Argon2Core::Avx512) fill = crypt::detail::Argon2FillAvx512;
#endif
  crypt::detail::Argon2Block a, b, c, scratch;
  // Unsigned multiplication wraps modulo 2^64, which gives a and b differing but repeatable words:
  // index 0 holds 1 times the first constant in a and 7 times the second in b.
  for (int i = 0; i < crypt::detail::kArgon2BlockWords; ++i) {
    a.v[i] = 0x9e3779b97f4a7c15u * (i + 1);
    b.v[i] = 0xc2b2ae3d27d4eb4fu * (i + 7);
    c.v[i] = 0;
  }
  for (auto _ : state) {
    fill(&a, &b, &c, true, &scratch);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof c));
  state.SetLabel(crypt::Argon2CoreName(core));
}
BENCHMARK(BM_Argon2Fill)->DenseRange(0, 2);

void BM_PackGzip(benchmark::State& state) {
  const char* path = std::getenv("FG_BENCH_TEXT");
  if (path == nullptr) {
    state.SkipWithError("FG_BENCH_TEXT names no file");
    return;
  }
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The file is read
  // whole before timing, so disk speed stays out of the rate.
  const Bytes text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  container::PackOptions o;
  o.Name = "text.txt";
  o.Compression = container::CompressionGzip;
  size_t out = 0;
  for (auto _ : state) {
    auto b = container::PackWith(text, o);
    if (!b) state.SkipWithError(b.error().Message().c_str());
    out = b->size();
    benchmark::DoNotOptimize(b->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Packed size from the last iteration; set against the input size, it shows how far the text
  // shrank.
  state.counters["block_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_PackGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
