/*
 * Checks the Keccak-based hashes and streams in three ways: against fixed digests, against
 * themselves when input and output are split differently, and, for the multi-lane code, against a
 * single sponge given the same job. The single sponge is thus the reference for RunLanesOn, and
 * the fixed digests anchor the hashes built on it.
 */
#include "crypt/pq/keccak.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypt/pq/keccak_x4.h"
#include "vectors.h"

namespace ferroglyph::pq {
namespace {

using tv::Hex;
using tv::ToHex;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST(Keccak, KnownDigests) {
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(ToHex(Sha3_256::Hash({})),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(ToHex(Sha3_256::Hash(abc)),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(ToHex(Sha3_512::Hash(abc)),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  // Squeezing with nothing absorbed gives the stream of the empty message.
  uint8_t out[32];
  Shake128 s128;
  s128.Squeeze(out);
  EXPECT_EQ(ToHex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256 s256;
  s256.Squeeze(out);
  EXPECT_EQ(ToHex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// Absorbing in pieces and squeezing in pieces must give the one-shot stream, whatever the
// split points relative to lanes and blocks.
TEST(Keccak, IncrementalMatchesOneShot) {
  const Bytes msg = Pattern(1000);
  // The sizes fall around the 8-byte lane and the block sizes of 136 bytes for SHAKE256 and 168
  // for SHAKE128. The last piece is usually short: with 169, the 1000 bytes end in one of 155,
  // hence the min.
  for (size_t piece : {1, 3, 8, 13, 135, 136, 137, 168, 169, 500}) {
    SCOPED_TRACE(piece);
    Shake256 whole;
    whole.Absorb(msg);
    Bytes expect(700);
    whole.Squeeze(expect);

    Shake256 parts;
    for (size_t off = 0; off < msg.size(); off += piece)
      parts.Absorb(std::span(msg).subspan(off, std::min(piece, msg.size() - off)));
    Bytes got(700);
    for (size_t off = 0; off < got.size(); off += piece)
      parts.Squeeze(std::span(got).subspan(off, std::min(piece, got.size() - off)));
    EXPECT_EQ(got, expect);

    Sha3_512 h;
    for (size_t off = 0; off < msg.size(); off += piece)
      h.Absorb(std::span(msg).subspan(off, std::min(piece, msg.size() - off)));
    EXPECT_EQ(h.Sum(), Sha3_512::Hash(msg));
  }
}

// Reset must clear the squeezing position as well as the state, since x has stopped 40 bytes into
// a block.
TEST(Keccak, ResetStartsOver) {
  Shake128 x;
  x.Absorb(Pattern(50));
  uint8_t first[40];
  x.Squeeze(first);
  x.Reset();
  x.Absorb(Pattern(50));
  uint8_t second[40];
  x.Squeeze(second);
  EXPECT_EQ(ToHex(first), ToHex(second));
}

// Lanes shared by sponges of different rates, paddings, input lengths (split in pieces) and
// output lengths must each give what the sponge gives alone, whatever the mix and the order in
// which lanes free up, on four lanes and (where the processor has AVX-512) eight; one job alone
// takes the one-state path.
TEST(Keccak, LanesEqualSingleSponges) {
  struct Spec {
    size_t rate;
    uint8_t domain;
    size_t len, out;
  };
  // Lengths sit on the edges of the padding. An input of 71 bytes at rate 72, or 167 at rate 168,
  // leaves one byte for all of it; 136 at rate 136 needs a further block that is padding alone; 0
  // has nothing but padding.
  const Spec specs[] = {
      {168, 0x1f, 34, 3 * 168}, {136, 0x1f, 33, 128},  {136, 0x06, 1184, 32},
      {72, 0x06, 64, 64},       {136, 0x1f, 1120, 32}, {168, 0x1f, 0, 5 * 168 + 7},
      {136, 0x1f, 136, 136},    {72, 0x06, 71, 64},    {168, 0x1f, 167, 1},
      {136, 0x1f, 1952, 64},    {168, 0x1f, 168, 400},
  };
  for (int width : {4, 8}) {
    for (size_t count : {size_t{1}, size_t{2}, size_t{5}, std::size(specs)}) {
      // A window of count jobs slides over the 11 specs in steps of 3: for count 5 it starts at 0,
      // 3 and 6. With 5 jobs on four lanes one must wait for a lane, and on eight some lanes stay
      // empty.
      for (size_t first = 0; first + count <= std::size(specs); first += 3) {
        SCOPED_TRACE(::testing::Message() << "jobs " << first << ".." << first + count);
        std::vector<Bytes> msgs(count), got(count);
        std::vector<detail::CopyOut> outs;
        std::vector<detail::LaneJob> jobs(count);
        // With the capacity reserved, outs does not reallocate while it is filled, so its elements
        // keep their addresses.
        outs.reserve(count);
        for (size_t i = 0; i < count; ++i) {
          const Spec& sp = specs[first + i];
          msgs[i] = Pattern(sp.len);
          // The shift by 29 * i gives the jobs of a batch different bytes, so input mixed up
          // between lanes changes the output.
          for (auto& b : msgs[i]) b = static_cast<uint8_t>(b + 29 * i);
          got[i].assign(sp.out, 0);
          outs.emplace_back(got[i].data(), sp.out);
          // Splits the message into three parts that cover it exactly: a length of 34 gives cuts
          // at 11 and 28, so parts of 11, 17 and 6 bytes. For length 0 all three are empty.
          const size_t cut1 = sp.len / 3, cut2 = sp.len - sp.len / 5;
          jobs[i].rate = sp.rate;
          jobs[i].domain = sp.domain;
          jobs[i].in[0] = std::span(msgs[i]).first(cut1);
          jobs[i].in[1] = std::span(msgs[i]).subspan(cut1, cut2 - cut1);
          jobs[i].in[2] = std::span(msgs[i]).subspan(cut2);
          jobs[i].take = outs[i];
        }
        detail::RunLanesOn(jobs, width);
        for (size_t i = 0; i < count; ++i) {
          const Spec& sp = specs[first + i];
          KeccakSponge one(sp.rate, sp.domain);
          one.Absorb(msgs[i]);
          Bytes want(sp.out);
          one.Squeeze(want);
          EXPECT_EQ(ToHex(got[i]), ToHex(want)) << "job " << first + i << ", " << width << " lanes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace ferroglyph::pq
