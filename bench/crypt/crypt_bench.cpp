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
#include "crypt/header.h"
#include "crypt/stream.h"

using namespace ferroglyph;

namespace {

constexpr size_t kSize = size_t{256} << 20;

const Bytes& plaintext() {
  static const Bytes b = [] {
    Bytes p(kSize);
    randombytes_buf(p.data(), p.size());
    return p;
  }();
  return b;
}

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Argon2idDefault(benchmark::State& state) {
  crypt::Header h;
  h.Mode = crypt::ModePassphrase;
  h.argonTime = crypt::kDefaultArgonTime;
  h.argonMemory = crypt::kDefaultArgonMemory;
  h.argonLanes = crypt::kDefaultArgonLanes;
  std::memcpy(h.argonSalt.data(), "saltsaltsaltsalt", 16);
  for (auto _ : state) {
    auto k = h.passphraseMasterKey(AsBytes("password"));
    if (!k) state.SkipWithError(k.error().Message().c_str());
    benchmark::DoNotOptimize(k->data());
  }
}
BENCHMARK(BM_Argon2idDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PackGzip(benchmark::State& state) {
  const char* path = std::getenv("FG_BENCH_TEXT");
  if (path == nullptr) {
    state.SkipWithError("FG_BENCH_TEXT names no file");
    return;
  }
  std::ifstream f(path, std::ios::binary);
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
  state.counters["block_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_PackGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
