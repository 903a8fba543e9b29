/*
 * Checks the sealed container format by sealing pattern bytes, measuring the result, editing
 * copies of it and comparing what opening returns with exact messages. Most tests start from Seal
 * and hand the container or a changed copy to Open, so the chunk length fields, tags and header
 * are exercised through the public calls; the libcrypto test works one level lower, on single
 * messages. The passphrase tests that walk chunks find them through chunkOffsets and a fixed
 * header length of 56 bytes, while a container sealed to a recipient has a header of 1183 bytes.
 * Edits are made to copies, so one intact container can serve a whole table of cases.
 */
#include "crypt/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypt/aead_kernels.h"
#include "crypt/errors.h"

#include "testutil.h"

namespace ferroglyph::crypt {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Msg;
using testing::PassphraseOptions;
using testing::Pattern;

// Has to spell the same passphrase as the PassphraseOptions calls whose containers are opened with
// it; a difference would make those opens fail at chunk 0.
const auto kPass = AsBytes("correct horse battery staple");

// Offsets of the chunks of a container: each entry is the offset of a length field.
std::vector<size_t> chunkOffsets(const Bytes& c, size_t header) {
  // Steps over 4 length bytes plus the length they declare, which already counts the 16-byte tag.
  // Lengths 65552 and 17 after a 56-byte header give offsets 56 and 65612. The fields are taken at
  // their word and four bytes are read at each stop, so pass only intact containers and take the
  // offsets before damaging a copy.
  std::vector<size_t> offs;
  for (size_t at = header; at < c.size(); at += 4 + LoadBE32(&c[at])) offs.push_back(at);
  return offs;
}

// libcrypto's twin seals exactly as libsodium does and opens what it opens, at the lengths where
// the vector code changes paths, with and without associated data; a damaged message opens in
// neither and leaves nothing of its would-be plaintext behind.
TEST(AeadKernels, LibcryptoMatchesLibsodium) {
#ifndef FG_HAVE_LIBCRYPTO
  GTEST_SKIP() << "built without libcrypto";
#else
  // The nonce is made 7 bytes too long and loses its first 7, leaving the 24 bytes an XChaCha20
  // nonce has, taken from further along the pattern than the start of the key.
  Bytes key = Pattern(32), nonce = Pattern(24 + 7);
  nonce.erase(nonce.begin(), nonce.begin() + 7);
  for (size_t adLen : {size_t{0}, size_t{37}}) {
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1023, 1024, 4095,
                     65536, 65536 + 3, 16777216 + 16}) {
      SCOPED_TRACE(::testing::Message() << "message " << n << ", associated data " << adLen);
      // Three extra bytes are made and then skipped, so the associated data starts 3 bytes into
      // its allocation. With adLen 0 the view is empty.
      const Bytes plain = Pattern(n), ad = Pattern(adLen + 3);
      const ByteView adv = ByteView(ad).subspan(3);
      Bytes portable(n + kTagSize), fast(n + kTagSize);
      detail::AeadSealPortable(key, nonce, adv, plain, portable.data());
      detail::AeadSealLibcrypto(key, nonce, adv, plain, fast.data());
      ASSERT_TRUE(fast == portable);

      // The 0xAA fill makes a byte the opener failed to write show up in the comparison, where a
      // zeroed buffer might hide it.
      Bytes back(n, 0xAA);
      ASSERT_TRUE(detail::AeadOpenLibcrypto(key, nonce, adv, portable, back.data()));
      EXPECT_TRUE(back == plain);
      Bytes damaged = portable;
      // The middle byte is damaged. For n = 0 the sealed message is nothing but its tag, so index
      // 0 hits the tag; for the longer messages the index falls in the ciphertext.
      damaged[n / 2] ^= 0x40;
      // Filled with a non-zero value so that the check for zeros below can pass only if the buffer
      // was overwritten after the tag was refused.
      Bytes spoilt(n, 0xAA);
      EXPECT_FALSE(detail::AeadOpenPortable(key, nonce, adv, damaged, spoilt.data()));
      EXPECT_FALSE(detail::AeadOpenLibcrypto(key, nonce, adv, damaged, spoilt.data()));
      EXPECT_TRUE(std::all_of(spoilt.begin(), spoilt.end(), [](uint8_t b) { return b == 0; }));
    }
  }
  detail::AeadForgetLibcrypto();
#endif
}

// Pins the layout at the edges of the default 65536-byte chunk. Empty input still yields one
// chunk, of length 16 for the bare tag, and an exact multiple gets no empty chunk after it.
TEST(Stream, ContainerSizesAndRoundTrip) {
  struct Case {
    size_t plain;
    std::vector<uint32_t> lengths;  // the chunk length fields
  } cases[] = {
      {0, {16}},
      {1, {17}},
      {65535, {65551}},
      {65536, {65552}},
      {65537, {65552, 17}},
      {3 * 65536 + 100, {65552, 65552, 65552, 116}},
  };
  for (const auto& c : cases) {
    const Bytes plain = Pattern(c.plain);
    auto sealed = Seal(plain, PassphraseOptions("correct horse battery staple"));
    ASSERT_TRUE(sealed) << sealed.error().Message();
    const size_t n = c.lengths.size();
    // Each chunk costs 20 bytes over its plaintext, 4 for the length and 16 for the tag. For 65537
    // bytes there are two chunks, so 56 + 65537 + 40 = 65633.
    EXPECT_EQ(sealed->size(), 56 + c.plain + 20 * n) << c.plain;
    EXPECT_EQ(SealedSize(ModePassphrase, c.plain), sealed->size()) << c.plain;
    std::vector<uint32_t> got;
    for (size_t off : chunkOffsets(*sealed, 56)) got.push_back(LoadBE32(&(*sealed)[off]));
    EXPECT_EQ(got, c.lengths) << c.plain;
    auto opened = Open(*sealed, kPass, nullptr);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain) << c.plain;
  }
}

TEST(Stream, TamperedChunksFailAtTheRightPlace) {
  // Chunk size 1024, 3000 bytes: chunks of 1024, 1024 and 952 bytes.
  auto sealed = Seal(Pattern(3000), PassphraseOptions("correct horse battery staple", 1024));
  ASSERT_TRUE(sealed);
  const Bytes good = *sealed;
  const auto offs = chunkOffsets(good, 56);
  ASSERT_EQ(offs.size(), 3u);
  // Gives a whole chunk, length field included, so pieces can be joined again without touching
  // their framing. The last one has no following offset and runs to the end of the container.
  auto chunk = [&](size_t i) {
    const size_t end = i + 1 < offs.size() ? offs[i + 1] : good.size();
    return Bytes(good.begin() + offs[i], good.begin() + end);
  };
  // Keeps the original header and therefore the same key and nonce prefix, so what differs from
  // the intact container is only which chunk stands at which position.
  auto build = [&](std::initializer_list<size_t> order) {
    Bytes b(good.begin(), good.begin() + 56);
    for (size_t i : order) {
      const Bytes c = chunk(i);
      b.insert(b.end(), c.begin(), c.end());
    }
    return b;
  };
  using Make = std::function<Bytes()>;
  // With offsets 56, 1100 and 2144, the chunks declare 1040, 1040 and 968 bytes. A repeated final
  // chunk therefore leaves 4 + 968 = 972 bytes after the end, and 1041 is one above the maximum of
  // 1024 + 16. Moved chunks are reported at the position where they now stand: with the middle one
  // dropped, the old chunk 2 fails as chunk 1.
  struct Case {
    const char* name;
    Make make;
    const Error* kind;
    std::string want;
  } cases[] = {
      {"swapped", [&] { return build({1, 0, 2}); }, &ErrAuthenticationFailed,
       "crypt: authentication failed: chunk 0"},
      {"last dropped", [&] { return build({0, 1}); }, &ErrNoEndMarker,
       "crypt: stream ends without an end-of-stream marker"},
      {"middle dropped", [&] { return build({0, 2}); }, &ErrAuthenticationFailed,
       "crypt: authentication failed: chunk 1"},
      {"duplicated", [&] { return build({0, 0, 1, 2}); }, &ErrAuthenticationFailed,
       "crypt: authentication failed: chunk 1"},
      {"one byte appended", [&] { Bytes b = good; b.push_back(0); return b; },
       &ErrAuthenticationFailed, "crypt: authentication failed: 1 bytes follow the end-of-stream chunk"},
      {"final chunk appended twice", [&] { return build({0, 1, 2, 2}); }, &ErrAuthenticationFailed,
       "crypt: authentication failed: 972 bytes follow the end-of-stream chunk"},
      {"three stray bytes", [&] { Bytes b = build({0}); b.insert(b.end(), {1, 2, 3}); return b; },
       &ErrNoEndMarker,
       "crypt: stream ends without an end-of-stream marker: 3 trailing bytes are not a chunk length"},
      {"length 15", [&] { Bytes b = good; StoreBE32(&b[offs[0]], 15); return b; },
       &ErrMalformedHeader, "crypt: malformed header: chunk 0 declares 15 bytes, below the 16-byte tag"},
      {"length C + 17", [&] { Bytes b = good; StoreBE32(&b[offs[1]], 1041); return b; },
       &ErrMalformedHeader,
       "crypt: malformed header: chunk 1 declares 1041 bytes, above the 1040-byte maximum"},
      {"cut inside a chunk", [&] { Bytes b = good; b.resize(offs[2] + 4 + 100); return b; },
       &ErrNoEndMarker,
       "crypt: stream ends without an end-of-stream marker: chunk 2 declares 968 bytes, 100 are present"},
      {"ciphertext byte", [&] { Bytes b = good; b[offs[1] + 10] ^= 1; return b; },
       &ErrAuthenticationFailed, "crypt: authentication failed: chunk 1"},
      {"tag byte", [&] { Bytes b = good; b[offs[1] - 1] ^= 0x80; return b; },
       &ErrAuthenticationFailed, "crypt: authentication failed: chunk 0"},
      {"header only", [&] { return build({}); }, &ErrNoEndMarker,
       "crypt: stream ends without an end-of-stream marker"},
  };
  for (const auto& c : cases) {
    auto r = Open(c.make(), kPass, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.name;
    // Only a failure of the first chunk is the kind a wrong key also gives.
    EXPECT_EQ(r.error().Is(ErrFirstChunkFailed), c.want.ends_with(": chunk 0")) << c.name;
  }
  // The untouched container must open, which ties the refusals above to the edits and not to the
  // sealing.
  EXPECT_TRUE(Open(good, kPass, nullptr));
  auto wrongKey = Open(good, AsBytes("correct horse battery stapler"), nullptr);
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(wrongKey.error().Is(ErrFirstChunkFailed));
}

// A long stream is authenticated on several threads; the first problem in index order is still
// the one reported.
TEST(Stream, LongStreamReportsTheFirstProblemInOrder) {
  // 2 << 20 bytes fill 2048 chunks and the 300 left over make the last, so valid indexes in the
  // cases run from 0 to 2048.
  const Bytes plain = Pattern((2 << 20) + 300);  // 2049 chunks of 1024 bytes
  auto sealed = Seal(plain, PassphraseOptions("correct horse battery staple", 1024));
  ASSERT_TRUE(sealed);
  const Bytes good = *sealed;
  const auto offs = chunkOffsets(good, 56);
  ASSERT_EQ(offs.size(), 2049u);
  auto opened = Open(good, kPass, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == plain);

  // Skips the 4 length bytes and lands 16 bytes into the ciphertext, so the framing stays readable
  // and only authentication can fail.
  auto flip = [&](Bytes& b, size_t chunk) { b[offs[chunk] + 20] ^= 1; };
  // Damages the framing instead: a declared length of 5 cannot hold a tag, and the start of the
  // next chunk can no longer be found from it.
  auto setLength = [&](Bytes& b, size_t chunk, uint32_t l) { StoreBE32(&b[offs[chunk]], l); };
  using Edit = std::function<void(Bytes&)>;
  // The two-flip case damages 1900 before 700 yet expects 700, so neither the order of the edits
  // nor that in which threads finish may decide the message. A framing error at 1800 must likewise
  // give way to a failed tag at 1200, though lengths can be scanned without decrypting anything.
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"one chunk", [&](Bytes& b) { flip(b, 1500); }, "crypt: authentication failed: chunk 1500"},
      {"two chunks", [&](Bytes& b) { flip(b, 1900), flip(b, 700); },
       "crypt: authentication failed: chunk 700"},
      {"bad length after a bad chunk", [&](Bytes& b) { flip(b, 1200), setLength(b, 1800, 5); },
       "crypt: authentication failed: chunk 1200"},
      {"bad length alone", [&](Bytes& b) { setLength(b, 1800, 5); },
       "crypt: malformed header: chunk 1800 declares 5 bytes, below the 16-byte tag"},
      {"cut before the end", [&](Bytes& b) { b.resize(offs[2000]); },
       "crypt: stream ends without an end-of-stream marker"},
      {"last chunk moved up", [&](Bytes& b) {
         // The last chunk is copied out first because the resize discards it. It then stands at
         // index 1000 as an intact chunk in the wrong place.
         const Bytes last(b.begin() + static_cast<std::ptrdiff_t>(offs[2048]), b.end());
         b.resize(offs[1000]);
         b.insert(b.end(), last.begin(), last.end());
       }, "crypt: authentication failed: chunk 1000"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.edit(b);
    EXPECT_EQ(Msg(Open(b, kPass, nullptr)), c.want) << c.name;
  }
}

TEST(Stream, WrongPassphraseAndHeaderChangesFailTheFirstChunk) {
  auto sealed = Seal(Pattern(5000), PassphraseOptions("correct horse battery staple", 1024));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Msg(Open(*sealed, AsBytes("correct horse battery stapl3"), nullptr)),
            "crypt: authentication failed: chunk 0");
  // Every bit-0 flip in the header is refused, either by the header checks or by the first chunk.
  for (size_t i = 0; i < 56; ++i) {
    // A fresh copy for each byte keeps exactly one bit changed at a time; flips left in from
    // earlier rounds would hide which byte was responsible.
    Bytes b = *sealed;
    b[i] ^= 1;
    auto r = Open(b, kPass, nullptr);
    ASSERT_FALSE(r) << "byte " << i;
    if (i >= 12 && i < 47) {  // nonce prefix and salt
      EXPECT_EQ(r.error().Message(), "crypt: authentication failed: chunk 0") << "byte " << i;
    }
  }
}

TEST(Stream, SealOptionChecks) {
  SealOptions both = PassphraseOptions("pw");
  both.Recipient = &Alice().Public;
  // Getting the complaint about two secrets, not one about memory, shows that the choice of secret
  // is checked first.
  both.ArgonMemory = 2097153;  // refused only if a key were derived
  SealOptions none;
  // The limits are inclusive, so the two sizes tried are one below 1024 and one above 16777216.
  SealOptions small = PassphraseOptions("pw", 1023);
  SealOptions large = PassphraseOptions("pw", 16777217);
  EXPECT_EQ(Msg(Seal({}, both)), "crypt: seal takes a passphrase or a recipient, not both");
  EXPECT_EQ(Msg(Seal({}, none)), "crypt: seal needs either a passphrase or a recipient");
  EXPECT_EQ(Msg(Seal({}, small)), "crypt: chunk size 1023 is outside [1024, 16777216]");
  EXPECT_EQ(Msg(Seal({}, large)), "crypt: chunk size 16777217 is outside [1024, 16777216]");
  SealOptions lowMemory = PassphraseOptions("pw");
  // Argon2 needs at least 8 KiB for each lane, so two lanes need 16 and 15 is the largest value
  // refused.
  lowMemory.ArgonLanes = 2;
  lowMemory.ArgonMemory = 15;
  EXPECT_EQ(Msg(Seal({}, lowMemory)),
            "crypt: Argon2id memory 15 KiB is below the 16 KiB minimum for 2 lanes");
}

TEST(Stream, OpenNeedsTheMatchingSecret) {
  auto pass = Seal(Pattern(10), PassphraseOptions("pw"));
  SealOptions to;
  to.Recipient = &Alice().Public;
  auto hybrid = Seal(Pattern(10), to);
  ASSERT_TRUE(pass && hybrid);
  // Each container is offered the other kind of secret. The message must name what is missing, not
  // report a failed chunk as a wrong secret would.
  EXPECT_EQ(Msg(Open(*pass, {}, &Alice())),
            "crypt: container is passphrase sealed, no passphrase supplied");
  EXPECT_EQ(Msg(Open(*hybrid, AsBytes("pw"), nullptr)),
            "crypt: container is sealed to an identity, no private identity supplied");
  EXPECT_EQ(Msg(Open(Bytes(30), kPass, nullptr)),
            "crypt: malformed header: 30 bytes is shorter than the common prefix");
}

TEST(Hybrid, SealsToARecipient) {
  SealOptions to;
  to.Recipient = &Alice().Public;
  to.ChunkSize = 1024;
  const Bytes plain = Pattern(2500);
  auto sealed = Seal(plain, to);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // 2500 bytes in chunks of 1024 make 1024, 1024 and 452, so the size is 1183 + 2500 + 60 = 3743.
  EXPECT_EQ(sealed->size(), 1183 + plain.size() + 20 * 3);
  EXPECT_EQ(SealedSize(ModeHybrid, plain.size(), 1024), sealed->size());
  auto p = ParseHeader(*sealed);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.Mode, ModeHybrid);
  EXPECT_EQ(p->Header.recipient, Alice().Public.Fingerprint());
  auto opened = Open(*sealed, {}, &Alice());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);
  // The empty plaintext too.
  auto empty = Seal({}, to);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1183u + 20);
  EXPECT_EQ(SealedSize(ModeHybrid, 0, 1024), empty->size());
  // If opening failed, value_or would give a one-byte value that differs from the expected empty
  // one, so an error cannot pass for an empty plaintext.
  EXPECT_EQ(Open(*empty, {}, &Alice()).value_or(Bytes{1}), Bytes{});
}

TEST(Hybrid, WrongIdentityIsRefusedBeforeAnySecretKeyOperation) {
  SealOptions to;
  to.Recipient = &Alice().Public;
  auto sealed = Seal(Pattern(100), to);
  ASSERT_TRUE(sealed);
  // Bob without usable secret keys: any X25519 or ML-KEM attempt would fail differently.
  PrivateIdentity hollow = Bob();
  // The copy keeps Bob's public part, so his fingerprint can still be compared with the one in the
  // header, while both private keys are emptied.
  hollow.x25519.clear();
  hollow.mlkem = pq::MLKEMPrivateKey{};
  auto r = Open(*sealed, {}, &hollow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), ErrNotRecipient.Message());
  EXPECT_TRUE(r.error().Is(ErrNotRecipient));
  // No cause means the refusal wraps no error from a key operation.
  EXPECT_EQ(r.error().Cause(), nullptr);
  auto bob = Open(*sealed, {}, &Bob());
  ASSERT_FALSE(bob);
  EXPECT_TRUE(bob.error().Is(ErrNotRecipient));
}

TEST(Hybrid, HeaderChangesFailAuthentication) {
  SealOptions to;
  to.Recipient = &Alice().Public;
  auto sealed = Seal(Pattern(100), to);
  ASSERT_TRUE(sealed);
  // Offsets 63 and 94 are the first and last bytes of the 32-byte ephemeral key, 95 and 1182 those
  // of the ML-KEM ciphertext. ML-KEM answers an altered ciphertext with a different shared secret
  // rather than an error, so that damage surfaces only at chunk 0. A changed fingerprint is caught
  // earlier, as a container for someone else.
  struct Case {
    size_t at;
    std::string want;
  } cases[] = {
      {12, "crypt: authentication failed: chunk 0"},    // nonce prefix
      {31, ErrNotRecipient.Message()},                  // recipient fingerprint
      {63, "crypt: authentication failed: chunk 0"},    // ephemeral key
      {94, "crypt: authentication failed: chunk 0"},
      {95, "crypt: authentication failed: chunk 0"},    // ML-KEM ciphertext
      {1182, "crypt: authentication failed: chunk 0"},
  };
  for (const auto& c : cases) {
    Bytes b = *sealed;
    // Bit 2 is used because X25519 ignores the top bit of the key's last byte, so a flip of that
    // bit at offset 94 would leave the exchange unchanged.
    b[c.at] ^= 0x04;
    EXPECT_EQ(Msg(Open(b, {}, &Alice())), c.want) << c.at;
  }
  // A low-order ephemeral key makes the exchange give zeros, which is refused.
  Bytes b = *sealed;
  // The end is exclusive, so bytes 63 to 94 are cleared and the ML-KEM ciphertext stays whole. The
  // error comes from the exchange itself, before any chunk is tried.
  std::fill(b.begin() + 63, b.begin() + 95, 0);
  EXPECT_EQ(Msg(Open(b, {}, &Alice())),
            "crypt: X25519 exchange: low-order public key gives an all-zero shared secret");
}

}  // namespace
}  // namespace ferroglyph::crypt
