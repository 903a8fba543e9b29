/*
 * Checks that Argon2id gives the same tag whichever core computes it and however many threads
 * share the work. Fixed anchors come from the RFC example and, where it is built in, libargon2;
 * the portable core then serves as the reference for the vector cores, first on single blocks and
 * then on complete hashes. The random tests draw their inputs from randomCases and mostly compute
 * through tagOf, comparing hex so that a failure prints both tags. A core that cannot run here is
 * skipped, not failed. The last test pins the messages for unusable parameters.
 */
#include "crypt/argon2id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "crypt/argon2id_kernels.h"

#ifdef FG_HAVE_LIBARGON2
#include <argon2.h>
#endif

namespace ferroglyph::crypt {
namespace {

using detail::Argon2Block;

// GoogleTest puts this after the test's name, so each core needs a distinct name made of letters,
// digits and underscores.
std::string coreName(const ::testing::TestParamInfo<Argon2Core>& info) {
  return Argon2CoreName(info.param);
}

}  // namespace

// Test names and failures show the core by name.
void PrintTo(Argon2Core core, std::ostream* os) { *os << Argon2CoreName(core); }

namespace {

// Skips the test when the processor (or this build) cannot run the core.
#define SKIP_UNLESS_AVAILABLE(core)                                                        \
  if (!Argon2CoreAvailable(core)) {                                                        \
    GTEST_SKIP() << "the " << Argon2CoreName(core)                                         \
                 << " core is not built or this processor lacks its instructions";        \
  }

// Includes the portable core, for tests whose expected value comes from outside.
class EveryCore : public ::testing::TestWithParam<Argon2Core> {};
// Leaves out the portable core, which these tests compare against.
class VectorCore : public ::testing::TestWithParam<Argon2Core> {};

// The Argon2id example of RFC 9106 (section 5.3): 32 bytes 0x01 of password, 16 bytes 0x02 of
// salt, 8 bytes 0x03 of secret, 12 bytes 0x04 of associated data; t = 3, m = 32 KiB, p = 4.
TEST_P(EveryCore, RfcExample) {
  // The macro's GTEST_SKIP returns from the function it stands in, so it must be used in the test
  // body itself, before any work on the core.
  SKIP_UNLESS_AVAILABLE(GetParam());
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  Argon2idParams p;
  p.Time = 3;
  p.MemoryKiB = 32;
  p.Lanes = 4;
  p.Secret = secret;
  p.AssociatedData = ad;
  // Four lanes divided among one, two and four threads; the published tag must come out each time.
  for (uint32_t threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    p.Threads = threads;
    Bytes tag(32);
    ASSERT_TRUE(Argon2id(password, salt, p, tag, GetParam()));
    EXPECT_EQ(HexEncode(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  }
}

// The compression itself against the portable kernel on random blocks, in both modes and with
// the reference block also being the block written (as the address generation uses it).
TEST_P(VectorCore, KernelMatchesPortable) {
  SKIP_UNLESS_AVAILABLE(GetParam());
#ifdef FG_ARGON2_SIMD
  // Any core but Avx2 is taken for Avx512 here, which holds as long as VectorCore is instantiated
  // with just those two.
  const auto kernel =
      GetParam() == Argon2Core::Avx2 ? detail::Argon2FillAvx2 : detail::Argon2FillAvx512;
  // A fixed seed, so a failing trial number leads to the same blocks in the next run.
  std::mt19937_64 rng(7);
  auto randomBlock = [&] {
    Argon2Block b;
    for (auto& w : b.v) w = rng();
    return b;
  };
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    const Argon2Block prev = randomBlock(), ref = randomBlock(), old = randomBlock();
    const bool withXor = trial % 2 == 1;
    // Both outputs start from the same old contents because with withXor the result is mixed into
    // them; different starts would give different results from equal kernels.
    Argon2Block want = old, got = old, scratch;
    detail::Argon2FillPortable(&prev, &ref, &want, withXor, &scratch);
    kernel(&prev, &ref, &got, withXor, &scratch);
    ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0);
    // In place: next is the reference block.
    Argon2Block wantIn = ref, gotIn = ref;
    // The output overwrites the reference block, so a kernel must have taken what it needs from
    // that block before storing over it. Separate copies keep `ref` intact for the second kernel.
    detail::Argon2FillPortable(&prev, &wantIn, &wantIn, withXor, &scratch);
    kernel(&prev, &gotIn, &gotIn, withXor, &scratch);
    ASSERT_EQ(std::memcmp(&wantIn, &gotIn, sizeof wantIn), 0);
  }
#endif
}

// Secret and associated data are kept beside `params`, not in it; whoever runs the case has to
// pass them on, as tagOf does.
struct RandomCase {
  Bytes password, salt, secret, ad;
  Argon2idParams params;
  size_t tagSize;
  std::string describe() const {
    return "t=" + std::to_string(params.Time) + " m=" + std::to_string(params.MemoryKiB) +
           " p=" + std::to_string(params.Lanes) + " pw=" + std::to_string(password.size()) +
           " salt=" + std::to_string(salt.size()) + " secret=" + std::to_string(secret.size()) +
           " ad=" + std::to_string(ad.size()) + " tag=" + std::to_string(tagSize);
  }
};

// Costs t 1-4, memory 8 per lane to 4096 KiB (often not a multiple of 4 per lane), lanes 1-8,
// inputs of random lengths (the password may be empty), tags from 16 to 100 bytes (past the
// 64 bytes of one BLAKE2b output).
std::vector<RandomCase> randomCases(int n) {
  // The fixed seed gives both tests that call this the same cases. The ranges go through
  // uniform_int_distribution, whose results may differ between standard libraries.
  std::mt19937_64 rng(20261216);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  auto bytes = [&](size_t len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  std::vector<RandomCase> cases;
  for (int i = 0; i < n; ++i) {
    RandomCase c;
    // Lanes come first because the least memory depends on them: 8 lanes need at least 64 KiB.
    // Adding or moving a draw changes all the values drawn after it.
    c.params.Lanes = pick(1, 8);
    c.params.Time = pick(1, 4);
    c.params.MemoryKiB = pick(8 * c.params.Lanes, 4096);
    c.password = bytes(pick(0, 80));
    c.salt = bytes(pick(8, 40));
    // Of 24 cases, 8 get a secret and 6 associated data; cases 0 and 12 get both, and the others
    // cover their absence.
    if (i % 3 == 0) c.secret = bytes(pick(1, 32));
    if (i % 4 == 0) c.ad = bytes(pick(1, 40));
    c.tagSize = pick(16, 100);
    cases.push_back(std::move(c));
  }
  return cases;
}

// Runs one case on the given core. The tag length goes into the hash itself, so the tag must be
// computed at c.tagSize and cannot be cut from a longer one.
Bytes tagOf(const RandomCase& c, Argon2Core core) {
  Argon2idParams p = c.params;
  p.Secret = c.secret;
  p.AssociatedData = c.ad;
  Bytes tag(c.tagSize);
  auto st = Argon2id(c.password, c.salt, p, tag, core);
  EXPECT_TRUE(st) << st.error().Message();
  return tag;
}

TEST_P(VectorCore, MatchesPortableOnRandomParameters) {
  SKIP_UNLESS_AVAILABLE(GetParam());
  for (const auto& c : randomCases(24)) {
    SCOPED_TRACE(c.describe());
    EXPECT_EQ(HexEncode(tagOf(c, GetParam())), HexEncode(tagOf(c, Argon2Core::Portable)));
  }
}

INSTANTIATE_TEST_SUITE_P(Argon2id, EveryCore,
                         ::testing::Values(Argon2Core::Portable, Argon2Core::Avx2,
                                           Argon2Core::Avx512),
                         coreName);
INSTANTIATE_TEST_SUITE_P(Argon2id, VectorCore,
                         ::testing::Values(Argon2Core::Avx2, Argon2Core::Avx512), coreName);

#ifdef FG_HAVE_LIBARGON2
// libargon2, an independent implementation, on the same random parameters.
TEST(Argon2id, MatchesLibargon2OnRandomParameters) {
  for (const auto& c : randomCases(24)) {
    SCOPED_TRACE(c.describe());
    Bytes want(c.tagSize);
    // Copies, because the libargon2 context takes pointers to non-const data.
    Bytes pw = c.password, salt = c.salt, secret = c.secret, ad = c.ad;
    // Zeroed so that the fields not set below, such as the allocation callbacks, keep the
    // library's defaults.
    argon2_context ctx{};
    ctx.out = want.data();
    ctx.outlen = static_cast<uint32_t>(want.size());
    ctx.pwd = pw.data();
    ctx.pwdlen = static_cast<uint32_t>(pw.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.secret = secret.empty() ? nullptr : secret.data();
    ctx.secretlen = static_cast<uint32_t>(secret.size());
    ctx.ad = ad.empty() ? nullptr : ad.data();
    ctx.adlen = static_cast<uint32_t>(ad.size());
    ctx.t_cost = c.params.Time;
    ctx.m_cost = c.params.MemoryKiB;
    ctx.lanes = c.params.Lanes;
    ctx.threads = c.params.Lanes;
    // The version is hashed too; another one would give a different tag for the same input.
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    // Uses the fastest core this processor offers, so no skip is needed.
    EXPECT_EQ(HexEncode(tagOf(c, Argon2FastestCore())), HexEncode(want));
  }
}
#endif

// More threads than the processor has, fewer than the lanes, uneven shares: the same tag.
TEST(Argon2id, ThreadCountDoesNotChangeTheTag) {
  const ByteView pw = AsBytes("correct horse");
  const Bytes password(pw.begin(), pw.end());
  const Bytes salt(16, 0x5a);
  Argon2idParams p;
  p.Time = 2;
  // Not a multiple of 4 * 7 = 28: Argon2 rounds down to 35 * 28 = 980 blocks, or 140 a lane.
  p.MemoryKiB = 1000;
  p.Lanes = 7;
  Bytes one(32);
  // The single-threaded tag is the reference for the others.
  p.Threads = 1;
  ASSERT_TRUE(Argon2id(password, salt, p, one));
  for (uint32_t threads : {2u, 3u, 7u, 64u}) {
    SCOPED_TRACE(threads);
    p.Threads = threads;
    Bytes tag(32);
    ASSERT_TRUE(Argon2id(password, salt, p, tag));
    EXPECT_EQ(HexEncode(tag), HexEncode(one));
  }
}

// Each row breaks one rule and meets the others. For too many lanes the memory is 2^31 KiB, well
// above the 8 * 16777216 KiB minimum, so the lane count is what gets refused, and that has to
// happen before such memory is requested.
TEST(Argon2id, RefusesUnusableParametersWithExactMessages) {
  struct Case {
    const char* name;
    uint32_t time, memory, lanes;
    size_t saltSize, tagSize;
    const char* want;
  } cases[] = {
      {"no lanes", 1, 64, 0, 16, 32, "crypt: Argon2id: 0 lanes, expected 1 to 16777215"},
      {"too many lanes", 1, 1u << 31, 16777216, 16, 32,
       "crypt: Argon2id: 16777216 lanes, expected 1 to 16777215"},
      {"no passes", 0, 64, 1, 16, 32, "crypt: Argon2id: time must be at least 1 pass"},
      {"memory below 8 KiB a lane", 1, 31, 4, 16, 32,
       "crypt: Argon2id: memory 31 KiB is below the 32 KiB minimum for 4 lanes"},
      {"short tag", 1, 64, 1, 16, 15, "crypt: Argon2id: tag of 15 bytes, expected at least 16"},
      {"short salt", 1, 64, 1, 7, 32, "crypt: Argon2id: salt of 7 bytes, expected at least 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Argon2idParams p;
    p.Time = c.time;
    p.MemoryKiB = c.memory;
    p.Lanes = c.lanes;
    const Bytes salt(c.saltSize, 1);
    Bytes tag(c.tagSize);
    auto st = Argon2id(AsBytes("pw"), salt, p, tag);
    // Must stop the test on success, since the next line reads an error that would not exist.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace ferroglyph::crypt
