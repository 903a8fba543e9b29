#include "fec/reed_solomon.h"

#include <gtest/gtest.h>

#include <random>

#include "base/bytes.h"

namespace ferroglyph::fec {
namespace {

TEST(FecReedSolomon, FourPlusTwoMatrixAndParity) {
  auto rs = ReedSolomon::New(4, 2);
  ASSERT_TRUE(rs);
  const std::vector<uint8_t> want = {
      1,  0,  0,  0,   //
      0,  1,  0,  0,   //
      0,  0,  1,  0,   //
      0,  0,  0,  1,   //
      27, 28, 18, 20,  //
      28, 27, 20, 18,
  };
  EXPECT_EQ(rs->Matrix(), want);

  for (auto [in, p0, p1] : {std::tuple{std::array<uint8_t, 4>{1, 2, 3, 4}, 69, 94},
                            std::tuple{std::array<uint8_t, 4>{0, 0, 0, 0}, 0, 0}}) {
    const uint8_t* data[4] = {&in[0], &in[1], &in[2], &in[3]};
    uint8_t out[2] = {0xEE, 0xEE};
    uint8_t* parity[2] = {&out[0], &out[1]};
    ASSERT_TRUE(rs->Encode(data, parity, 1));
    EXPECT_EQ(out[0], p0);
    EXPECT_EQ(out[1], p1);
  }
}

TEST(FecReedSolomon, MatrixIsVandermondeTimesInverseOfItsTop) {
  // The construction written out plainly: V[r][c] = r^c, T its top square inverted by
  // elimination, E = V × T^-1.
  for (auto [k, m] : {std::pair{1, 1}, std::pair{4, 2}, std::pair{24, 8}, std::pair{64, 6},
                      std::pair{72, 5}, std::pair{152, 51}, std::pair{168, 56},
                      std::pair{128, 128}, std::pair{255, 1}}) {
    SCOPED_TRACE(testing::Message() << k << "+" << m);
    const int n = k + m;
    std::vector<uint8_t> v(n * k), t(k * k);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < k; ++c) v[r * k + c] = gf::Pow(static_cast<uint8_t>(r), c);
    }
    std::copy(v.begin(), v.begin() + k * k, t.begin());
    ASSERT_TRUE(invertMatrix(t, k));
    EXPECT_EQ(vandermondeInverse(k), t);
    std::vector<uint8_t> e(n * k, 0);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < k; ++c) {
        for (int i = 0; i < k; ++i) e[r * k + c] ^= gf::Mul(v[r * k + i], t[i * k + c]);
      }
    }
    auto rs = ReedSolomon::New(k, m);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->Matrix(), e);
  }
}

TEST(FecReedSolomon, RefusesImpossibleCodes) {
  EXPECT_FALSE(ReedSolomon::New(0, 2));
  EXPECT_FALSE(ReedSolomon::New(3, 0));
  EXPECT_FALSE(ReedSolomon::New(200, 57));
  EXPECT_TRUE(ReedSolomon::New(200, 56));
}

// Every shard of len bytes, random data, the parity from Encode.
struct Codeword {
  std::vector<Bytes> shards;
  std::vector<uint8_t*> ptrs() {
    std::vector<uint8_t*> p;
    for (Bytes& s : shards) p.push_back(s.data());
    return p;
  }
};

Codeword makeCodeword(const ReedSolomon& rs, size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  Codeword cw;
  cw.shards.assign(rs.TotalShards(), Bytes(len));
  for (int i = 0; i < rs.DataShards(); ++i) {
    for (auto& b : cw.shards[i]) b = static_cast<uint8_t>(rng());
  }
  auto p = cw.ptrs();
  std::vector<const uint8_t*> data(p.begin(), p.begin() + rs.DataShards());
  EXPECT_TRUE(rs.Encode(data, std::span(p).subspan(rs.DataShards()), len));
  return cw;
}

TEST(FecReedSolomon, VectorAndByteKernelsAgreeWithTheMatrix) {
  // Shard lengths on both sides of the switch between table arithmetic and ISA-L kernels.
  for (auto [k, m] : {std::pair{4, 2}, std::pair{72, 5}, std::pair{168, 56}}) {
    auto rs = ReedSolomon::New(k, m);
    ASSERT_TRUE(rs);
    for (size_t len : {1, 5, 63, 64, 401, 1000}) {
      SCOPED_TRACE(testing::Message() << k << "+" << m << " len " << len);
      Codeword cw = makeCodeword(*rs, len, static_cast<uint32_t>(k * 1000 + len));
      for (int p = 0; p < m; ++p) {
        for (size_t j = 0; j < len; ++j) {
          uint8_t acc = 0;
          for (int c = 0; c < k; ++c) acc ^= gf::Mul(rs->Matrix()[(k + p) * k + c], cw.shards[c][j]);
          ASSERT_EQ(cw.shards[k + p][j], acc) << "parity " << p << " byte " << j;
        }
      }
    }
  }
}

TEST(FecReedSolomon, ReconstructsAnyKShards) {
  struct Case {
    int k, m;
    std::vector<int> lost;
  };
  const Case cases[] = {
      {4, 2, {0, 1}},
      {4, 2, {3, 5}},
      {4, 2, {4, 5}},                  // only parity lost: data untouched
      {72, 5, {0, 17, 40, 71, 72}},
      {64, 6, {0, 1, 2, 3, 4, 5}},
      {24, 8, {0, 1, 2, 3, 4, 5, 6, 7}},  // every parity shard stands in
      {168, 56, {}},
  };
  std::mt19937 rng(7);
  for (Case c : cases) {
    if (c.k == 168) {  // 56 random losses
      std::vector<int> all(224);
      for (int i = 0; i < 224; ++i) all[i] = i;
      std::shuffle(all.begin(), all.end(), rng);
      c.lost.assign(all.begin(), all.begin() + 56);
    }
    auto rs = ReedSolomon::New(c.k, c.m);
    ASSERT_TRUE(rs);
    for (size_t len : {1, 5, 401}) {
      SCOPED_TRACE(testing::Message() << c.k << "+" << c.m << " len " << len);
      const Codeword clean = makeCodeword(*rs, len, static_cast<uint32_t>(len + c.k));
      Codeword cw = clean;
      std::vector<bool> present(c.k + c.m, true);
      for (int i : c.lost) {
        present[i] = false;
        std::fill(cw.shards[i].begin(), cw.shards[i].end(), 0xA5);
      }
      auto p = cw.ptrs();
      ASSERT_TRUE(rs->ReconstructData(p, present, len));
      for (int i = 0; i < c.k; ++i) ASSERT_EQ(cw.shards[i], clean.shards[i]) << "shard " << i;
    }
  }
}

TEST(FecReedSolomon, ReconstructNeedsKShards) {
  auto rs = ReedSolomon::New(4, 2);
  Codeword cw = makeCodeword(*rs, 8, 1);
  auto p = cw.ptrs();
  auto st = rs->ReconstructData(p, {true, false, false, true, false, true}, 8);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fec: reed-solomon: 3 of the 4 shards needed are present");
}

TEST(FecGaloisField, Arithmetic) {
  EXPECT_EQ(gf::Mul(2, 0x80), 0x1D);  // x^8 reduced by 0x11D
  EXPECT_EQ(gf::Pow(0, 0), 1);
  EXPECT_EQ(gf::Pow(0, 3), 0);
  EXPECT_EQ(gf::Pow(2, 8), 0x1D);
  for (int a = 1; a < 256; ++a) ASSERT_EQ(gf::Mul(static_cast<uint8_t>(a), gf::Inv(static_cast<uint8_t>(a))), 1);
  std::vector<uint8_t> singular = {1, 2, 2, 4};  // second row = 2 × first
  EXPECT_FALSE(invertMatrix(singular, 2));
}

}  // namespace
}  // namespace ferroglyph::fec
