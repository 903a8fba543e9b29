// ML-KEM-768 and ML-DSA-65 operations, and the Keccak permutation under them.
// Side by side with the JavaScript implementation: node bench/pq/pq_bench.mjs
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "crypt/pq/keccak.h"
#include "crypt/pq/keccak_x4.h"
#include "crypt/pq/mldsa.h"
#include "crypt/pq/mldsa_kernels.h"
#include "crypt/pq/mlkem.h"
#include "crypt/pq/mlkem_kernels.h"

namespace {

using namespace ferroglyph;
using namespace ferroglyph::pq;

Bytes seedBytes(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + salt);
  return b;
}

void BM_KeccakF1600(benchmark::State& state) {
  uint64_t s[25] = {};
  for (auto _ : state) {
    KeccakF1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

void BM_KeccakF1600x4(benchmark::State& state) {
  alignas(32) uint64_t s[25][4] = {};
  for (auto _ : state) {
    detail::KeccakF1600x4(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600x4);

// The polynomial kernels as the operations call them (the processor's best version).
template <class T, void (*Fn)(T*)>
void BM_Kernel(benchmark::State& state) {
  alignas(32) T in[256], a[256];
  for (int i = 0; i < 256; ++i) in[i] = static_cast<T>(i * 7 % 1000);
  for (auto _ : state) {
    std::memcpy(a, in, sizeof a);  // the same input in range every time
    Fn(a);
    benchmark::DoNotOptimize(a);
  }
}
#ifdef FG_PQ_KECCAK_AVX2
BENCHMARK(BM_Kernel<int16_t, detail::KemNttAvx2>)->Name("BM_KemNtt");
BENCHMARK(BM_Kernel<int16_t, detail::KemInvNttAvx2>)->Name("BM_KemInvNtt");
BENCHMARK(BM_Kernel<int32_t, detail::DsaNttAvx2>)->Name("BM_DsaNtt");
BENCHMARK(BM_Kernel<int32_t, detail::DsaInvNttAvx2>)->Name("BM_DsaInvNtt");
BENCHMARK(BM_Kernel<int32_t, detail::DsaNttAvx512>)->Name("BM_DsaNttAvx512");
BENCHMARK(BM_Kernel<int32_t, detail::DsaInvNttAvx512>)->Name("BM_DsaInvNttAvx512");
#endif

void BM_MLKEMKeyGen(benchmark::State& state) {
  Bytes seed = seedBytes(64, 1);
  for (auto _ : state) {
    seed[0]++;
    auto k = MLKEMKeyFromSeed(seed);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MLKEMKeyGen);

void BM_MLKEMEncapsulate(benchmark::State& state) {
  const auto key = MLKEMKeyFromSeed(seedBytes(64, 2));
  for (auto _ : state) {
    auto e = MLKEMEncapsulate(key->Encapsulation);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_MLKEMEncapsulate);

void BM_MLKEMDecapsulate(benchmark::State& state) {
  const auto key = MLKEMKeyFromSeed(seedBytes(64, 3));
  const auto enc = MLKEMEncapsulate(key->Encapsulation);
  for (auto _ : state) {
    auto k = MLKEMDecapsulate(*key, enc->Ciphertext);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MLKEMDecapsulate);

void BM_MLDSAKeyGen(benchmark::State& state) {
  Bytes seed = seedBytes(32, 4);
  for (auto _ : state) {
    seed[0]++;
    auto k = MLDSAKeyFromSeed(seed);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MLDSAKeyGen);

// Hedged signing of a different 100-byte message each time: the number of rejection rounds
// varies from message to message, so the mean over many is the figure that matters. With
// keep = false the key keeps nothing between signatures: what a key's first signature costs.
void signMany(benchmark::State& state, bool keep) {
  auto key = MLDSAKeyFromSeed(seedBytes(32, 5));
  if (!keep) key->Signing.reset();
  const Bytes ctx = {'f', 'e', 'r', 'r', 'o', 'g', 'l', 'y', 'p', 'h'};
  Bytes msg = seedBytes(100, 6);
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    msg[0] = static_cast<uint8_t>(n);
    msg[1] = static_cast<uint8_t>(n >> 8);
    msg[2] = static_cast<uint8_t>(n >> 16);
    auto s = MLDSASign(*key, msg, ctx);
    benchmark::DoNotOptimize(s);
  }
}

void BM_MLDSASign(benchmark::State& state) { signMany(state, true); }
BENCHMARK(BM_MLDSASign)->MinTime(2.0);

void BM_MLDSASignUncached(benchmark::State& state) { signMany(state, false); }
BENCHMARK(BM_MLDSASignUncached)->MinTime(2.0);

void BM_MLDSAVerify(benchmark::State& state) {
  const auto key = MLDSAKeyFromSeed(seedBytes(32, 7));
  const Bytes msg = seedBytes(100, 8), ctx = {'c'};
  const auto sig = MLDSASign(*key, msg, ctx);
  for (auto _ : state) {
    bool ok = MLDSAVerify(key->Public, msg, ctx, *sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MLDSAVerify);

}  // namespace

BENCHMARK_MAIN();
