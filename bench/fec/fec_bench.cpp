// Throughput of the channel code's error correction: the Reed–Solomon kernels on the archive
// layout, and Encode / DecodeStats per profile. Bytes are payload bytes (the data shards, or
// the string protected).
#include <benchmark/benchmark.h>

#include <random>

#include "fec/detail.h"
#include "profile/profile.h"

using namespace ferroglyph;

namespace {

fec::Layout layoutOf(const char* name) { return *profile::Lookup(name)->Layout(); }

Bytes randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct Shards {
  std::vector<Bytes> buf;
  std::vector<uint8_t*> ptr;
  Shards(int n, size_t len) : buf(n) {
    for (int i = 0; i < n; ++i) {
      buf[i] = randomBytes(len);
      ptr.push_back(buf[i].data());
    }
  }
};

// k data and m parity shards of len bytes: the inter code (len = ShardSize) or the intra code
// (len = IntraShardSize) of the archive layout.
void rsArgs(benchmark::internal::Benchmark* b) {
  const fec::Layout l = layoutOf("archive");
  b->Args({l.InterData, l.InterParity, l.ShardSize()});
  b->Args({l.IntraData, l.IntraParity, l.IntraShardSize()});
}

void BM_RSEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const size_t len = static_cast<size_t>(state.range(2));
  auto rs = fec::ReedSolomon::New(k, m);
  Shards s(k + m, len);
  std::vector<const uint8_t*> data(s.ptr.begin(), s.ptr.begin() + k);
  std::span<uint8_t* const> parity(s.ptr.data() + k, m);
  for (auto _ : state) {
    auto st = rs->Encode(data, parity, len);
    benchmark::DoNotOptimize(st);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(len));
}
BENCHMARK(BM_RSEncode)->Apply(rsArgs);

// Rebuilds as many data shards as there are parity shards (the worst case).
void BM_RSReconstruct(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const size_t len = static_cast<size_t>(state.range(2));
  auto rs = fec::ReedSolomon::New(k, m);
  Shards s(k + m, len);
  std::vector<const uint8_t*> data(s.ptr.begin(), s.ptr.begin() + k);
  (void)rs->Encode(data, std::span<uint8_t* const>(s.ptr.data() + k, m), len);
  std::vector<bool> present(k + m, true);
  for (int i = 0; i < m; ++i) present[i * (k / m)] = false;
  for (auto _ : state) {
    auto st = rs->ReconstructData(s.ptr, present, len);
    benchmark::DoNotOptimize(st);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(len));
}
BENCHMARK(BM_RSReconstruct)->Apply(rsArgs);

// Building a coder: matrix construction, inversion and ISA-L tables (once per call).
void BM_RSNew(benchmark::State& state) {
  for (auto _ : state) {
    auto rs = fec::ReedSolomon::New(state.range(0), state.range(1));
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_RSNew)->Args({168, 56})->Args({152, 51})->Args({72, 5})->Args({64, 6})->Unit(benchmark::kMicrosecond);

const char* const kProfiles[] = {"archive", "social", "social-hd"};

// About 8 MB for archive (four blocks and a bit), 1 MB for the platform profiles.
size_t payloadSize(const fec::Layout& l, int p) {
  return p == 0 ? static_cast<size_t>(4 * l.BlockPayload() + 1000) : size_t{1} << 20;
}

void BM_Encode(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  state.SetLabel(kProfiles[p]);
  const fec::Layout l = layoutOf(kProfiles[p]);
  const Bytes data = randomBytes(payloadSize(l, p));
  for (auto _ : state) {
    auto frames = fec::Encode(data, l);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Encode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// range(1): 0 clean readings; 1 the first InterParity frames of every block missing and, in
// every other reading, its IntraParity least confident shards garbled.
void BM_DecodeStats(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const bool damaged = state.range(1) != 0;
  state.SetLabel(std::string(kProfiles[p]) + (damaged ? " damaged" : " clean"));
  const fec::Layout l = layoutOf(kProfiles[p]);
  const Bytes data = randomBytes(payloadSize(l, p));
  auto frames = fec::Encode(data, l);
  std::vector<fec::ReadFrame> readings;
  std::mt19937 rng(9);
  const int64_t s = l.IntraShardSize();
  for (fec::Frame& f : *frames) {
    if (damaged && f.Shard < l.InterParity) continue;
    fec::ReadFrame r{std::move(f.Bytes), std::vector<double>(static_cast<size_t>(l.FrameBytes), 0.9), false};
    if (damaged && readings.size() % 2 == 0) {
      for (int64_t e = 0; e < l.IntraParity; ++e) {
        const int64_t j = static_cast<int64_t>(rng() % static_cast<uint32_t>(l.IntraData + l.IntraParity));
        r.Bytes[39 + j * s] ^= 0x55;
        r.Confidence[39 + j * s] = 0.2;
      }
    }
    readings.push_back(std::move(r));
  }
  for (auto _ : state) {
    auto [got, stats] = fec::DecodeStats(readings, l);
    if (!got || *got != data) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_DecodeStats)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
