/*
 * Checks the byte format of sealed-container headers and the keys derived from them. Two builders
 * give well-formed headers; the parsing tests damage copies of these and compare refusal text and
 * error kind, which fixes both the wording and the order of the checks. Accepted headers go
 * through ParseHeader, MarshalBinary and headerHash and must come back byte for byte. The
 * KeySchedule tests follow the salt and costs into the master key, then the master key and the
 * header into the stream key.
 */
#include "crypt/header.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "crypt/errors.h"
#include "crypt/key_schedule.h"
#include "testutil.h"

namespace ferroglyph::crypt {
namespace {

using testing::Msg;

// A valid passphrase header: chunk 65536, time 1, memory 8192 KiB, 1 lane.
Bytes passphraseHeader() {
  // The edits below rely on this layout: magic 0-3, version 4, mode 5, suite 6, flags 7, chunk
  // size 8-11, nonce prefix 12-30, salt 31-46, time 47-50, memory 51-54, lanes 55. The flags byte
  // keeps its initial zero, which the reader requires.
  Bytes b(kPassphraseHeaderSize);
  std::memcpy(b.data(), "FGL1", 4);
  b[4] = 1;
  b[5] = ModePassphrase;
  b[6] = SuiteXChaCha20Poly1305;
  StoreBE32(&b[8], 65536);
  // These 35 bytes, 19 of nonce prefix and 16 of salt, hold their own offsets, so a byte that
  // moved would show in the round trip.
  for (int i = 12; i < 47; ++i) b[i] = static_cast<uint8_t>(i);  // nonce prefix and salt
  StoreBE32(&b[47], 1);
  StoreBE32(&b[51], 8192);
  b[55] = 1;
  return b;
}

// Keeps the 31-byte common prefix apart from the mode and overwrites the Argon2id fields with
// filler. The filler comes from no encapsulation, so it serves parsing and marshalling, not
// decryption.
Bytes hybridHeader() {
  Bytes b = passphraseHeader();
  b[5] = ModeHybrid;
  b.resize(kHybridHeaderSize);
  // The cast wraps modulo 256: offset 31 gives 217, offset 37 gives 259 - 256 = 3.
  for (size_t i = 31; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// Several cases break two fields at once, and the expected message tells which check comes first:
// version before flags, flags before suite, chunk size before mode, zero time or lanes before the
// ceilings, time before memory. Reordering the checks in ParseHeader would fail these cases even
// though the headers were still refused.
TEST(ParseHeader, RefusesInOrderWithExactMessages) {
  using Edit = std::function<void(Bytes&)>;
  // The returned lambda copies v, since the parameter is gone by the time the loop runs the edit.
  auto setTime = [](uint32_t v) { return [v](Bytes& b) { StoreBE32(&b[47], v); }; };
  auto setMemory = [](uint32_t v) { return [v](Bytes& b) { StoreBE32(&b[51], v); }; };
  struct Case {
    const char* name;
    Edit edit;
    const Error* kind;
    std::string want;
  } cases[] = {
      {"30 bytes", [](Bytes& b) { b.resize(30); }, &ErrMalformedHeader,
       "crypt: malformed header: 30 bytes is shorter than the common prefix"},
      {"prefix only", [](Bytes& b) { b.resize(31); }, &ErrMalformedHeader,
       "crypt: malformed header: truncated passphrase header"},
      {"55 bytes", [](Bytes& b) { b.resize(55); }, &ErrMalformedHeader,
       "crypt: malformed header: truncated passphrase header"},
      {"magic", [](Bytes& b) { b[3] = '2'; }, &ErrMalformedHeader,
       "crypt: malformed header: bad magic"},
      {"version", [](Bytes& b) { b[4] = 2; }, &ErrUnsupportedContainer,
       "crypt: unsupported container: format version 2, this build reads 1"},
      {"version before flags", [](Bytes& b) { b[4] = 0, b[7] = 1; }, &ErrUnsupportedContainer,
       "crypt: unsupported container: format version 0, this build reads 1"},
      {"flags", [](Bytes& b) { b[7] = 0x80; }, &ErrUnsupportedContainer,
       "crypt: unsupported container: reserved flags byte is 0x80, expected 0"},
      {"flags before suite", [](Bytes& b) { b[7] = 1, b[6] = 2; }, &ErrUnsupportedContainer,
       "crypt: unsupported container: reserved flags byte is 0x1, expected 0"},
      {"suite", [](Bytes& b) { b[6] = 2; }, &ErrUnsupportedContainer,
       "crypt: unsupported container: cipher suite 2"},
      {"chunk 1023", [](Bytes& b) { StoreBE32(&b[8], 1023); }, &ErrMalformedHeader,
       "crypt: malformed header: chunk size 1023 is outside [1024, 16777216]"},
      {"chunk 2^24+1", [](Bytes& b) { StoreBE32(&b[8], 16777217); }, &ErrMalformedHeader,
       "crypt: malformed header: chunk size 16777217 is outside [1024, 16777216]"},
      {"chunk before mode", [](Bytes& b) { b[5] = 3, StoreBE32(&b[8], 0); }, &ErrMalformedHeader,
       "crypt: malformed header: chunk size 0 is outside [1024, 16777216]"},
      {"time 0", setTime(0), &ErrMalformedHeader,
       "crypt: malformed header: Argon2id time and lanes must be non-zero"},
      {"lanes 0 first", [](Bytes& b) { b[55] = 0, StoreBE32(&b[47], 17), StoreBE32(&b[51], 0); },
       &ErrMalformedHeader, "crypt: malformed header: Argon2id time and lanes must be non-zero"},
      {"time 17", setTime(17), &ErrMalformedHeader,
       "crypt: malformed header: header asks for 17 Argon2id passes, refusing above 16"},
      {"time before memory", [](Bytes& b) { StoreBE32(&b[47], 17), StoreBE32(&b[51], 2097153); },
       &ErrMalformedHeader,
       "crypt: malformed header: header asks for 17 Argon2id passes, refusing above 16"},
      {"31 KiB for 4 lanes", [](Bytes& b) { b[55] = 4, StoreBE32(&b[51], 31); },
       &ErrMalformedHeader,
       "crypt: malformed header: Argon2id memory 31 KiB is below the 32 KiB minimum for 4 lanes"},
      {"memory 2 GiB + 1 KiB", setMemory(2097153), &ErrMalformedHeader,
       "crypt: malformed header: header asks for 2097153 KiB of Argon2id memory, refusing above "
       "2097152 KiB"},
      {"hybrid 1182 bytes", [](Bytes& b) { b = hybridHeader(), b.resize(1182); },
       &ErrMalformedHeader, "crypt: malformed header: truncated hybrid header"},
      {"mode 3", [](Bytes& b) { b[5] = 3; }, &ErrUnsupportedContainer,
       "crypt: unsupported container: mode 3"},
      {"mode 0", [](Bytes& b) { b[5] = 0; }, &ErrUnsupportedContainer,
       "crypt: unsupported container: mode 0"},
  };
  for (const auto& c : cases) {
    // A fresh header per case keeps one edit from leaking into the next.
    Bytes b = passphraseHeader();
    c.edit(b);
    auto r = ParseHeader(b);
    // Ends the test on an accepted header, because the next lines read an error that would not be
    // there.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.name;
  }
}

// Values exactly on a limit must pass: chunk sizes 1024 and 2^24, 16 passes, 2097152 KiB, and 32
// KiB for 4 lanes, which is 8 KiB per lane. Together with the refusals one step outside, this pins
// the limits from both sides.
TEST(ParseHeader, AcceptsTheBoundsAndMarshalsBackTheSameBytes) {
  using Edit = std::function<void(Bytes&)>;
  const Edit cases[] = {
      [](Bytes&) {},
      [](Bytes& b) { StoreBE32(&b[8], 1024); },
      [](Bytes& b) { StoreBE32(&b[8], 16777216); },
      [](Bytes& b) { StoreBE32(&b[47], 16); },
      [](Bytes& b) { StoreBE32(&b[51], 2097152); },
      [](Bytes& b) { b[55] = 4, StoreBE32(&b[51], 32); },
      [](Bytes& b) { b = hybridHeader(); },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Bytes b = passphraseHeader();
    cases[i](b);
    // b stays the bare header, the reference for size, bytes and hash, while the parser sees three
    // bytes more.
    Bytes input = b;
    input.insert(input.end(), {9, 9, 9});  // a chunk stream would follow
    auto r = ParseHeader(input);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    // For a passphrase header this is 56 although 59 bytes went in: trailing data is neither an
    // error nor part of the header.
    EXPECT_EQ(r->Size, b.size()) << i;
    EXPECT_EQ(r->Header.Size(), b.size()) << i;
    auto m = r->Header.MarshalBinary();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(*m, b) << i;
    Digest want;
    crypto_hash_sha256(want.data(), b.data(), b.size());
    EXPECT_EQ(*r->Header.headerHash(), want) << i;
  }
}

TEST(Header, MarshalRefusesUnknownModeAndWrongCiphertext) {
  // A default Header has mode 0, which has no defined length, so Size() gives 0 and both
  // marshalling and hashing return an error instead of an empty result.
  Header h;
  EXPECT_EQ(h.Size(), 0u);
  EXPECT_EQ(Msg(h.MarshalBinary()), "crypt: unsupported container: unknown mode 0");
  EXPECT_TRUE(h.MarshalBinary().error().Is(ErrUnsupportedContainer));
  EXPECT_EQ(Msg(h.headerHash()), "crypt: unsupported container: unknown mode 0");

  auto p = ParseHeader(hybridHeader());
  ASSERT_TRUE(p);
  // One byte less of KEM ciphertext makes 1182 bytes. MarshalBinary compares what it built with
  // the length the mode calls for, so a wrongly sized field gives an error and not a misaligned
  // header.
  p->Header.kemCipher.pop_back();
  EXPECT_EQ(Msg(p->Header.MarshalBinary()),
            "crypt: internal header size mismatch: built 1182, expected 1183");
}

// The writer has its own order: with time 17 and memory 2097153 it names the memory, while
// ParseHeader names the time for the same pair. The minimum is 8 KiB per lane, so 255 lanes need
// 2040 KiB. Zero lanes become the default 4 before the check, which is why 8 KiB is measured
// against 32.
TEST(KeySchedule, NewPassphraseHeaderCeilingsAndMinimum) {
  const auto pass = AsBytes("pw");
  struct Case {
    uint32_t time, memory;
    uint8_t lanes;
    std::string want;
  } cases[] = {
      {0, 2097153, 1, "crypt: Argon2id memory 2097153 KiB exceeds the 2097152 KiB ceiling"},
      {17, 2097153, 1, "crypt: Argon2id memory 2097153 KiB exceeds the 2097152 KiB ceiling"},
      {17, 8192, 1, "crypt: Argon2id time 17 exceeds the ceiling of 16 passes"},
      {1, 16, 4, "crypt: Argon2id memory 16 KiB is below the 32 KiB minimum for 4 lanes"},
      {1, 2039, 255, "crypt: Argon2id memory 2039 KiB is below the 2040 KiB minimum for 255 lanes"},
      {1, 8, 0, "crypt: Argon2id memory 8 KiB is below the 32 KiB minimum for 4 lanes"},
  };
  for (const auto& c : cases) {
    // int{} prints the lane count as a number; a uint8_t would stream as a character.
    EXPECT_EQ(Msg(newPassphraseHeader(pass, 65536, c.time, c.memory, c.lanes)), c.want)
        << c.time << " " << c.memory << " " << int{c.lanes};
  }
  // The smallest accepted costs give a header the reader accepts.
  for (auto [time, memory, lanes] : {std::tuple{16u, 8u, uint8_t{1}}, {1u, 32u, uint8_t{4}}}) {
    // 16 is the time ceiling, and 8 and 32 KiB are the memory minimums for 1 and 4 lanes, so
    // writer and reader are compared right at their limits.
    auto n = newPassphraseHeader(pass, 1024, time, memory, lanes);
    ASSERT_TRUE(n) << n.error().Message();
    auto b = n->Header.MarshalBinary();
    ASSERT_TRUE(b);
    auto p = ParseHeader(*b);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Header.argonMemory, memory);
    EXPECT_EQ(p->Header.argonLanes, lanes);
  }
}

// A zero cost selects its default: 3 passes, 131072 KiB (128 MiB) and 4 lanes. The header must
// record the resolved values, because the reader refuses a zero time or lane count.
TEST(KeySchedule, DefaultCosts) {
  auto n = newPassphraseHeader(AsBytes("pw"), 65536, 0, 0, 0);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Header.Mode, ModePassphrase);
  EXPECT_EQ(n->Header.argonTime, 3u);
  EXPECT_EQ(n->Header.argonMemory, 131072u);
  EXPECT_EQ(n->Header.argonLanes, 4);
  EXPECT_EQ(n->MasterKey.size(), 32u);
}

// Argon2id as the argon2 command-line tool computes it (version 0x13, no secret, no associated
// data, 32-byte tag), including a memory that is not a multiple of 4 × lanes.
TEST(KeySchedule, PassphraseMasterKeyKnownAnswers) {
  // In the second case 4 × 4 = 16 does not divide 100. Argon2 then fills 96 KiB but still mixes
  // the requested 100 into its initial hash, so rounding the cost beforehand would give another
  // key.
  struct Case {
    const char *pass, *salt;
    uint32_t time, memory;
    uint8_t lanes;
    const char* want;
  } cases[] = {
      {"password", "somesaltsomesalt", 2, 16, 2,
       "a9e2a7f42b1e37eb9df8bbd6617e152703befe6c42b6667b17eb5cdccf6cb060"},
      {"correct horse", "0123456789abcdef", 3, 100, 4,
       "ddf0aae852907b92a61f3dc21c19af9af0313f556ea70bb2f8bff879a513a9af"},
  };
  for (const auto& c : cases) {
    // Filled by hand because newPassphraseHeader draws a random salt, which would leave no fixed
    // answer to compare with.
    Header h;
    h.Mode = ModePassphrase;
    std::memcpy(h.argonSalt.data(), c.salt, 16);
    h.argonTime = c.time;
    h.argonMemory = c.memory;
    h.argonLanes = c.lanes;
    auto k = h.passphraseMasterKey(AsBytes(c.pass));
    ASSERT_TRUE(k);
    EXPECT_EQ(HexEncode(*k), c.want) << c.pass;
  }
}

TEST(KeySchedule, FreshSaltNoncePrefixAndKeysPerSeal) {
  // Passphrase and costs are equal, so the results can differ only through the random salt and
  // nonce prefix.
  auto a = newPassphraseHeader(AsBytes("same"), 65536, 1, 8, 1);
  auto b = newPassphraseHeader(AsBytes("same"), 65536, 1, 8, 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Header.argonSalt, b->Header.argonSalt);
  EXPECT_NE(a->Header.noncePrefix, b->Header.noncePrefix);
  EXPECT_NE(HexEncode(a->MasterKey), HexEncode(b->MasterKey));
  EXPECT_NE(HexEncode(*a->Header.streamKey(a->MasterKey)),
            HexEncode(*b->Header.streamKey(b->MasterKey)));
  // The master key depends on the salt and costs only; the stream key on every header byte.
  Header h = a->Header;
  // One flipped bit here leaves salt and costs alone: the master key must stay and the stream key
  // must change.
  h.noncePrefix[0] ^= 1;
  EXPECT_EQ(HexEncode(*h.passphraseMasterKey(AsBytes("same"))), HexEncode(a->MasterKey));
  EXPECT_NE(HexEncode(*h.streamKey(a->MasterKey)), HexEncode(*a->Header.streamKey(a->MasterKey)));
}

// The mode decides which secret is required, and a passphrase does not stand in for a missing
// identity on a hybrid header.
TEST(KeySchedule, MasterKeyForNeedsTheRightSecret) {
  auto pass = ParseHeader(passphraseHeader());
  auto hyb = ParseHeader(hybridHeader());
  ASSERT_TRUE(pass && hyb);
  EXPECT_EQ(Msg(masterKeyFor(pass->Header, {}, nullptr)),
            "crypt: container is passphrase sealed, no passphrase supplied");
  EXPECT_EQ(Msg(masterKeyFor(hyb->Header, AsBytes("pw"), nullptr)),
            "crypt: container is sealed to an identity, no private identity supplied");
  // The mode is changed after parsing because ParseHeader would refuse it first and masterKeyFor's
  // own check would not be reached.
  Header other = pass->Header;
  other.Mode = static_cast<Mode>(7);
  EXPECT_EQ(Msg(masterKeyFor(other, AsBytes("pw"), nullptr)),
            "crypt: unsupported container: mode 7");
}

}  // namespace
}  // namespace ferroglyph::crypt
