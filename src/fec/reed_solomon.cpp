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

namespace {

// Gauss–Jordan elimination of the n × w row-major matrix m (w >= n) until its left n × n part
// is the identity; false when that part is singular.
bool eliminate(std::vector<uint8_t>& m, int n, size_t w) {
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    while (pivot < n && m[pivot * w + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      std::swap_ranges(m.begin() + pivot * w, m.begin() + (pivot + 1) * w, m.begin() + col * w);
    }
    // Columns left of col are already zero in the pivot row.
    uint8_t* prow = &m[col * w];
    const uint8_t* scale = gf::MulRow(gf::Inv(prow[col]));
    for (size_t j = col; j < w; ++j) prow[j] = scale[prow[j]];
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      uint8_t* row = &m[r * w];
      const uint8_t f = row[col];
      if (f == 0) continue;
      const uint8_t* mul = gf::MulRow(f);
      for (size_t j = col; j < w; ++j) row[j] ^= mul[prow[j]];
    }
  }
  return true;
}

}  // namespace

bool invertMatrix(std::vector<uint8_t>& m, int n) {
  // Elimination on [m | I].
  const size_t w = 2 * static_cast<size_t>(n);
  std::vector<uint8_t> work(static_cast<size_t>(n) * w, 0);
  for (int r = 0; r < n; ++r) {
    std::memcpy(&work[r * w], &m[static_cast<size_t>(r) * n], n);
    work[r * w + n + r] = 1;
  }
  if (!eliminate(work, n, w)) return false;
  for (int r = 0; r < n; ++r) {
    std::memcpy(&m[static_cast<size_t>(r) * n], &work[r * w + n], n);
  }
  return true;
}

std::vector<uint8_t> vandermondeInverse(int k) {
  // Column r of the inverse holds the coefficients of the Lagrange polynomial
  // L_r(X) = prod over s != r of (X - s) / (r - s), which is 1 at X = r and 0 at the other
  // nodes. With P(X) = prod over all s of (X - s): L_r = (P / (X - r)) / d_r, where d_r is the
  // quotient's value at r. Subtraction is XOR in GF(2^8).
  std::vector<uint8_t> p(static_cast<size_t>(k) + 1, 0);
  p[0] = 1;
  for (int s = 0; s < k; ++s) {  // p *= (X + s)
    const uint8_t* mul = gf::MulRow(static_cast<uint8_t>(s));
    for (int i = s + 1; i >= 1; --i) p[i] = static_cast<uint8_t>(p[i - 1] ^ mul[p[i]]);
    p[0] = mul[p[0]];
  }
  std::vector<uint8_t> inv(static_cast<size_t>(k) * k);
  std::vector<uint8_t> q(static_cast<size_t>(k));
  for (int r = 0; r < k; ++r) {
    const uint8_t* byR = gf::MulRow(static_cast<uint8_t>(r));
    q[k - 1] = p[k];
    for (int i = k - 1; i >= 1; --i) q[i - 1] = static_cast<uint8_t>(p[i] ^ byR[q[i]]);
    uint8_t d = 0;  // q(r) by Horner's rule
    for (int i = k - 1; i >= 0; --i) d = static_cast<uint8_t>(byR[d] ^ q[i]);
    const uint8_t* scale = gf::MulRow(gf::Inv(d));
    for (int c = 0; c < k; ++c) inv[static_cast<size_t>(c) * k + r] = scale[q[c]];
  }
  return inv;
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

  // Vandermonde rows r^c, then E = V × T^-1 with T the top k × k square. The top k rows of
  // the product are T × T^-1, the identity; the parity rows are multiplied out.
  const std::vector<uint8_t> tinv = vandermondeInverse(k);
  rs.matrix_.assign(static_cast<size_t>(n) * k, 0);
  for (int r = 0; r < k; ++r) rs.matrix_[static_cast<size_t>(r) * k + r] = 1;
  for (int r = k; r < n; ++r) {
    uint8_t* row = &rs.matrix_[static_cast<size_t>(r) * k];
    for (int i = 0; i < k; ++i) {
      const uint8_t* mul = gf::MulRow(gf::Pow(static_cast<uint8_t>(r), i));
      const uint8_t* src = &tinv[static_cast<size_t>(i) * k];
      for (int c = 0; c < k; ++c) row[c] ^= mul[src[c]];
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
  auto coefA = [&](int j, int i) { return matrix_[static_cast<size_t>(spare[j]) * k + missing[i]]; };

  if (len < kScalarBelow) {
    // Short shards: Gauss–Jordan elimination straight on [A | right-hand sides], cheaper than
    // inverting A when the shards are only a few bytes.
    const size_t w = static_cast<size_t>(e) + len;
    std::vector<uint8_t> aug(static_cast<size_t>(e) * w);
    for (int j = 0; j < e; ++j) {
      uint8_t* row = &aug[j * w];
      for (int i = 0; i < e; ++i) row[i] = coefA(j, i);
      uint8_t* r = row + e;
      if (len > 0) std::memcpy(r, shards[spare[j]], len);
      for (int c : known) {
        const uint8_t f = matrix_[static_cast<size_t>(spare[j]) * k + c];
        if (f == 0) continue;
        const uint8_t* mul = gf::MulRow(f);
        const uint8_t* src = shards[c];
        for (size_t b = 0; b < len; ++b) r[b] ^= mul[src[b]];
      }
    }
    if (!eliminate(aug, e, w)) return Fail(Errorf("fec: reed-solomon: singular decoding matrix"));
    for (int i = 0; i < e; ++i) {
      if (len > 0) std::memcpy(shards[missing[i]], &aug[i * w + e], len);
    }
    return {};
  }

  std::vector<uint8_t> a(static_cast<size_t>(e) * e);
  for (int j = 0; j < e; ++j) {
    for (int i = 0; i < e; ++i) a[static_cast<size_t>(j) * e + i] = coefA(j, i);
  }
  if (!invertMatrix(a, e)) {
    return Fail(Errorf("fec: reed-solomon: singular decoding matrix"));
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
