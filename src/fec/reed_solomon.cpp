#include "fec/reed_solomon.h"

#include <isa-l.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace ferroglyph::fec {

namespace gf {
namespace {

struct Tables {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  std::vector<uint8_t> mul;  // 256 × 256 products

  Tables() : mul(256 * 256) {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 1; a < 256; ++a) {
      for (int b = 1; b < 256; ++b) mul[a * 256 + b] = exp[log[a] + log[b]];
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

uint8_t Mul(uint8_t a, uint8_t b) { return tables().mul[a * 256 + b]; }

uint8_t Inv(uint8_t a) {
  const Tables& t = tables();
  return t.exp[(255 - t.log[a]) % 255];
}

uint8_t Pow(uint8_t a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  const Tables& t = tables();
  return t.exp[(t.log[a] * static_cast<int64_t>(n)) % 255];
}

const uint8_t* MulRow(uint8_t a) { return tables().mul.data() + a * 256; }

}  // namespace gf

bool invertMatrix(std::vector<uint8_t>& m, int n) {
  // Gauss–Jordan elimination on [m | I].
  const size_t w = 2 * static_cast<size_t>(n);
  std::vector<uint8_t> work(static_cast<size_t>(n) * w, 0);
  for (int r = 0; r < n; ++r) {
    std::memcpy(&work[r * w], &m[static_cast<size_t>(r) * n], n);
    work[r * w + n + r] = 1;
  }
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    while (pivot < n && work[pivot * w + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      std::swap_ranges(work.begin() + pivot * w, work.begin() + (pivot + 1) * w,
                       work.begin() + col * w);
    }
    uint8_t* prow = &work[col * w];
    const uint8_t* scale = gf::MulRow(gf::Inv(prow[col]));
    for (size_t j = 0; j < w; ++j) prow[j] = scale[prow[j]];
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      uint8_t* row = &work[r * w];
      const uint8_t f = row[col];
      if (f == 0) continue;
      const uint8_t* mul = gf::MulRow(f);
      for (size_t j = 0; j < w; ++j) row[j] ^= mul[prow[j]];
    }
  }
  for (int r = 0; r < n; ++r) {
    std::memcpy(&m[static_cast<size_t>(r) * n], &work[r * w + n], n);
  }
  return true;
}

namespace {

// Below this shard length the matrix work of the vector kernels costs more than plain table
// arithmetic byte by byte.
constexpr size_t kScalarBelow = 64;

// ISA-L tables for the rows × k coefficient matrix coef.
std::vector<uint8_t> prepareTables(const uint8_t* coef, int k, int rows) {
  std::vector<uint8_t> tbl(32 * static_cast<size_t>(k) * rows);
  ec_init_tables(k, rows, const_cast<uint8_t*>(coef), tbl.data());
  return tbl;
}

// out[r] = sum over c of coef[r][c] × in[c] for `rows` outputs of len bytes each, with the
// prepared tables of coef, in chunks since ISA-L's length argument is an int. The kernels only
// read the tables and the inputs.
void multiplyISAL(const std::vector<uint8_t>& tbl, int k, int rows,
                  std::span<const uint8_t* const> in, std::span<uint8_t* const> out, size_t len) {
  std::vector<uint8_t*> src(k), dst(rows);
  constexpr size_t chunk = size_t{1} << 30;
  for (size_t off = 0; off < len; off += chunk) {
    const size_t n = std::min(chunk, len - off);
    for (int c = 0; c < k; ++c) src[c] = const_cast<uint8_t*>(in[c]) + off;
    for (int r = 0; r < rows; ++r) dst[r] = out[r] + off;
    ec_encode_data(static_cast<int>(n), k, rows, const_cast<uint8_t*>(tbl.data()), src.data(),
                   dst.data());
  }
}

// The same product with the field's multiplication table, for short shards.
void multiplyScalar(const uint8_t* coef, int k, int rows,
                    std::span<const uint8_t* const> in, std::span<uint8_t* const> out,
                    size_t len) {
  for (int r = 0; r < rows; ++r) {
    uint8_t* dst = out[r];
    std::memset(dst, 0, len);
    for (int c = 0; c < k; ++c) {
      const uint8_t f = coef[static_cast<size_t>(r) * k + c];
      if (f == 0) continue;
      const uint8_t* mul = gf::MulRow(f);
      const uint8_t* src = in[c];
      for (size_t j = 0; j < len; ++j) dst[j] ^= mul[src[j]];
    }
  }
}

}  // namespace

Result<ReedSolomon> ReedSolomon::New(int64_t dataShards, int64_t parityShards) {
  if (dataShards <= 0 || parityShards <= 0) {
    return Fail(Errorf("fec: reed-solomon: {} data and {} parity shards, both must be positive",
                       dataShards, parityShards));
  }
  if (dataShards + parityShards > 256) {
    return Fail(Errorf("fec: reed-solomon: {} shards exceed the 256 symbol limit",
                       dataShards + parityShards));
  }
  ReedSolomon rs;
  rs.k_ = static_cast<int>(dataShards);
  rs.m_ = static_cast<int>(parityShards);
  const int k = rs.k_;
  const int n = rs.k_ + rs.m_;

  // Vandermonde rows r^c, then E = V × T^-1 with T the top k × k square.
  std::vector<uint8_t> v(static_cast<size_t>(n) * k);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < k; ++c) v[static_cast<size_t>(r) * k + c] = gf::Pow(static_cast<uint8_t>(r), c);
  }
  std::vector<uint8_t> top(v.begin(), v.begin() + static_cast<size_t>(k) * k);
  if (!invertMatrix(top, k)) {
    return Fail(Errorf("fec: reed-solomon: the top of the Vandermonde matrix is singular"));
  }
  rs.matrix_.assign(static_cast<size_t>(n) * k, 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < k; ++c) {
      uint8_t acc = 0;
      for (int i = 0; i < k; ++i) {
        acc ^= gf::Mul(v[static_cast<size_t>(r) * k + i], top[static_cast<size_t>(i) * k + c]);
      }
      rs.matrix_[static_cast<size_t>(r) * k + c] = acc;
    }
  }
  rs.tables_ = prepareTables(rs.matrix_.data() + static_cast<size_t>(k) * k, k, rs.m_);
  return rs;
}

Status ReedSolomon::Encode(std::span<const uint8_t* const> data,
                           std::span<uint8_t* const> parity, size_t len) const {
  if (static_cast<int>(data.size()) != k_ || static_cast<int>(parity.size()) != m_) {
    return Fail(Errorf("fec: reed-solomon: {} data and {} parity shards for a code of {} and {}",
                       data.size(), parity.size(), k_, m_));
  }
  if (len == 0) return {};
  if (len < kScalarBelow) {
    multiplyScalar(matrix_.data() + static_cast<size_t>(k_) * k_, k_, m_, data, parity, len);
  } else {
    multiplyISAL(tables_, k_, m_, data, parity, len);
  }
  return {};
}

Status ReedSolomon::ReconstructData(std::span<uint8_t* const> shards,
                                    const std::vector<bool>& present, size_t len) const {
  const int k = k_;
  const int n = k_ + m_;
  if (static_cast<int>(shards.size()) != n || static_cast<int>(present.size()) != n) {
    return Fail(Errorf("fec: reed-solomon: {} shard slots for a code of {}", shards.size(), n));
  }
  int have = 0;
  for (int i = 0; i < n; ++i) have += present[i] ? 1 : 0;
  if (have < k) {
    return Fail(Errorf("fec: reed-solomon: {} of the {} shards needed are present", have, k));
  }
  std::vector<int> missing, known;  // data shards
  for (int i = 0; i < k; ++i) (present[i] ? known : missing).push_back(i);
  const int e = static_cast<int>(missing.size());
  if (e == 0) return {};
  std::vector<int> spare;  // the first e present parity shards stand in for the missing ones
  for (int i = k; i < n && static_cast<int>(spare.size()) < e; ++i) {
    if (present[i]) spare.push_back(i);
  }

  // Parity row p reads sum_c E[p][c] d_c. Split into the missing columns (A) and the known
  // ones: A x = parity + sum over known c of E[p][c] d_c.
  std::vector<uint8_t> a(static_cast<size_t>(e) * e);
  for (int j = 0; j < e; ++j) {
    for (int i = 0; i < e; ++i) {
      a[static_cast<size_t>(j) * e + i] = matrix_[static_cast<size_t>(spare[j]) * k + missing[i]];
    }
  }
  if (!invertMatrix(a, e)) {
    return Fail(Errorf("fec: reed-solomon: singular decoding matrix"));
  }
  if (len == 0) return {};

  if (len < kScalarBelow) {
    // Short shards: form the right-hand sides, then apply A^-1.
    std::vector<uint8_t> rhs(static_cast<size_t>(e) * len);
    for (int j = 0; j < e; ++j) {
      uint8_t* r = &rhs[static_cast<size_t>(j) * len];
      std::memcpy(r, shards[spare[j]], len);
      for (int c : known) {
        const uint8_t f = matrix_[static_cast<size_t>(spare[j]) * k + c];
        if (f == 0) continue;
        const uint8_t* mul = gf::MulRow(f);
        const uint8_t* src = shards[c];
        for (size_t b = 0; b < len; ++b) r[b] ^= mul[src[b]];
      }
    }
    std::vector<const uint8_t*> in(e);
    std::vector<uint8_t*> out(e);
    for (int j = 0; j < e; ++j) in[j] = &rhs[static_cast<size_t>(j) * len];
    for (int i = 0; i < e; ++i) out[i] = shards[missing[i]];
    multiplyScalar(a.data(), e, e, in, out, len);
    return {};
  }

  // Long shards: one decoding matrix over the k inputs (known data, then the spare parity),
  // applied in a single vector pass.
  std::vector<uint8_t> dec(static_cast<size_t>(e) * k, 0);
  const int nk = static_cast<int>(known.size());
  for (int i = 0; i < e; ++i) {
    uint8_t* row = &dec[static_cast<size_t>(i) * k];
    for (int j = 0; j < e; ++j) {
      const uint8_t f = a[static_cast<size_t>(i) * e + j];
      row[nk + j] = f;
      if (f == 0) continue;
      const uint8_t* mul = gf::MulRow(f);
      const uint8_t* prow = &matrix_[static_cast<size_t>(spare[j]) * k];
      for (int q = 0; q < nk; ++q) row[q] ^= mul[prow[known[q]]];
    }
  }
  std::vector<const uint8_t*> in;
  in.reserve(k);
  for (int c : known) in.push_back(shards[c]);
  for (int p : spare) in.push_back(shards[p]);
  std::vector<uint8_t*> out(e);
  for (int i = 0; i < e; ++i) out[i] = shards[missing[i]];
  multiplyISAL(prepareTables(dec.data(), k, e), k, e, in, out, len);
  return {};
}

}  // namespace ferroglyph::fec
