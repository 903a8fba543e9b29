/*
 * Tests the payload block from both ends: PackWith builds it, Open takes it apart, and the tests
 * look at sizes and at fields in fixed places in between. A block is a 9-byte prefix, the name, 24
 * bytes of metadata and the body, followed by the signer's identity and a signature when it is
 * signed. Round trips go through PackWith, while the refusals of malformed blocks mostly start
 * from one assembled by hand, so that its declared lengths can contradict its contents. The gzip
 * functions and SanitiseName are also tested on their own.
 */
#include "container/container.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <zlib.h>

#include <functional>

#include "base/format.h"
#include "crypt/errors.h"
#include "crypt/identity.h"
#include "testutil.h"

namespace ferroglyph::container {
namespace {

// Passed to Open as the recipient fingerprint where a test names no recipient; the signature test
// also uses it as one that does not match.
const crypt::Digest kZero{};

using testing::Msg;
using testing::Random;
using testing::Text;

// A block by hand: compression byte, flags byte, name, time, size, body.
Bytes block(uint8_t compression, uint8_t flags, std::string_view name, uint64_t size,
            const Bytes& body, uint64_t declaredBody) {
  // The prefix is four magic bytes, the version, the compression, the flags and two bytes for the
  // name length, which are filled in next.
  Bytes b = {'F', 'G', 'P', 'L', 1, compression, flags, 0, 0};
  StoreBE16(&b[7], static_cast<uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  // Three 8-byte big-endian fields follow the name: time, size and body length. The pointer is
  // taken after the resize because growing the vector may move its storage. Prefix and metadata
  // make 9 + 24 = 33 bytes, the constant in the size checks below.
  b.resize(b.size() + 24);
  uint8_t* m = b.data() + b.size() - 24;
  StoreBE64(m, 1700000000);
  StoreBE64(m + 8, size);
  // Kept apart from body.size() so that a test can declare a length the body does not have.
  StoreBE64(m + 16, declaredBody);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(Payload, PackAndOpenRoundTrip) {
  struct Case {
    const char* name;
    Bytes body;
    // What is asked for is only a request: random bytes and an empty body are stored raw although
    // gzip was asked for, and a value other than 0 counts as asking for gzip.
    Compression ask, want;
  } cases[] = {
      {"text compressed", Text(300000), CompressionGzip, CompressionGzip},
      {"text as is", Text(3000), CompressionNone, CompressionNone},
      {"random stays raw", Random(100000), CompressionGzip, CompressionNone},
      {"any non-zero asks", Text(5000), static_cast<Compression>(7), CompressionGzip},
      {"empty", {}, CompressionGzip, CompressionNone},
  };
  for (const auto& c : cases) {
    PackOptions o;
    // Only the last path component is stored, "report.txt", which is the 10 in the offsets and
    // sizes below.
    o.Name = "dir/report.txt";
    o.ModTime = Time(std::chrono::seconds(1700000123));
    o.Size = 12345;  // replaced by the body's length
    o.Compression = c.ask;
    auto b = PackWith(c.body, o);
    ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
    EXPECT_EQ((*b)[5], c.want) << c.name;
    EXPECT_EQ((*b)[6], 0) << c.name;
    // The size field lies past the prefix (9), the name (10) and the time (8), at offset 27.
    EXPECT_EQ(LoadBE64(b->data() + 9 + 10 + 8), c.body.size()) << c.name;
    if (c.want == CompressionNone) {
      // A raw body adds exactly its own length: 3000 bytes of text make a block of 33 + 10 + 3000
      // = 3043.
      EXPECT_EQ(b->size(), 33 + 10 + c.body.size()) << c.name;
    } else {
      EXPECT_LT(b->size(), 33 + 10 + c.body.size()) << c.name;
    }
    auto p = Open(*b, kZero);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->Name, "report.txt");
    EXPECT_EQ(p->ModTime, o.ModTime);
    EXPECT_EQ(p->Size, c.body.size());
    EXPECT_EQ(p->Compression, c.want);
    EXPECT_EQ(p->Body, c.body) << c.name;
    EXPECT_FALSE(p->Signer.has_value());
  }
}

// Whether compression is chosen for an input, and that a choice of gzip stores the whole input's
// member (so giving up early never costs compressible input any of its compression), and a
// choice of none is one deflate would have agreed with, on the whole input.
TEST(Payload, CompressionDecision) {
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Appends whole units until n is reached and then cuts to exactly n, so the last copy may be
  // partial. The unit must not be empty, or the loop would not end.
  auto repeated = [](const Bytes& unit, size_t n) {
    Bytes b;
    while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
    b.resize(n);
    return b;
  };
  // Random bytes folded onto 240 values: 16 of them twice as frequent, 7.875 bits a byte.
  auto skewed = [](size_t n) {
    // The values 0 to 15 are reached from two byte values each, for example 3 from 3 and 243, and
    // the other 224 from one. That gives 1/8 of the bytes at 7 bits and 7/8 at 8 bits, or 7.875 on
    // average.
    Bytes b = Random(n);
    for (auto& c : b) c = static_cast<uint8_t>(c % 240);
    return b;
  };
  // The same 96 bytes of text in every 16 KiB of random bytes: no block of the probe has much
  // to save, but together they do.
  auto sprinkled = [](size_t n) {
    Bytes b = Random(n);
    const Bytes t = Text(96);
    // The bound keeps the last copy whole. For 3 MiB there are 192 copies, so 192 * 96 = 18432
    // bytes of text in all.
    for (size_t at = 5000; at + t.size() <= n; at += 16384) {
      std::copy(t.begin(), t.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes body;
    Compression want;
  } cases[] = {
      {"empty", {}, CompressionNone},
      {"one byte", {'x'}, CompressionNone},
      {"a page of text", Text(1000), CompressionGzip},
      {"random below the probe", Random(100000), CompressionNone},
      {"text, the probe less one", Text(kGzipProbe - 1), CompressionGzip},
      {"random, the probe less one", Random(kGzipProbe - 1), CompressionNone},
      {"text past the probe", Text(kGzipProbe + (1 << 20)), CompressionGzip},
      {"random past the probe", Random(kGzipProbe + (1 << 20)), CompressionNone},
      {"random for half the probe, then text", concat(Random(kGzipProbe / 2), Text(3 << 20)),
       CompressionGzip},
      {"random up to 4 KiB before the probe's end, then text",
       concat(Random(kGzipProbe - 4096), Text(3 << 20)), CompressionGzip},
      {"text for half the probe, then random", concat(Text(kGzipProbe / 2), Random(3 << 20)),
       CompressionGzip},
      // Order-0 statistics see random bytes here; only matches find the repeats.
      {"16 KiB of random bytes repeated", repeated(Random(16384), 3 << 20), CompressionGzip},
      // Repeats farther apart than deflate's 32 KiB window: deflate cannot use them either.
      {"40 KiB of random bytes repeated", repeated(Random(40960), 3 << 20), CompressionNone},
      {"skewed bytes throughout", skewed(3 << 20), CompressionGzip},
      {"a little text in every 16 KiB of random bytes", sprinkled(3 << 20), CompressionGzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackOptions o;
    o.Name = "data.bin";  // 8 bytes
    o.Compression = CompressionGzip;
    auto b = PackWith(c.body, o);
    ASSERT_TRUE(b) << Msg(b);
    EXPECT_EQ((*b)[5], c.want);
    if ((*b)[5] != c.want) continue;  // the next rows still run
    // Compresses the whole input without any decision, as the yardstick for the choice PackWith
    // made.
    auto whole = gzipCompress(c.body);
    ASSERT_TRUE(whole) << Msg(whole);
    if (c.want == CompressionGzip) {
      // The stored body has the length of the full member, so nothing was left uncompressed. The 8
      // is the length of "data.bin".
      EXPECT_EQ(b->size(), 33 + 8 + whole->size());
      EXPECT_LT(whole->size(), c.body.size());
    } else {
      EXPECT_EQ(b->size(), 33 + 8 + c.body.size());
      // Raw storage is right only if the full member would have been no smaller than the input.
      EXPECT_GE(whole->size(), c.body.size());
    }
    auto p = Open(*b, kZero);
    ASSERT_TRUE(p) << Msg(p);
    EXPECT_TRUE(p->Body == c.body);
  }
}

TEST(Payload, TimesAreWholeSecondsAndDefaultToYearOne) {
  PackOptions o;
  auto b = PackWith(AsBytes("x"), o);
  ASSERT_TRUE(b);
  // The empty name is stored as "payload.bin", 11 bytes, so the time starts at offset 9 + 11 = 20.
  // Read as signed, it counts seconds from 1970 back to the start of year 1.
  EXPECT_EQ(static_cast<int64_t>(LoadBE64(b->data() + 9 + 11)), -62135596800);
  EXPECT_EQ(Open(*b, kZero)->ModTime, ZeroTime);
  // Floor rounds towards the past, so -1500 ms becomes -2 s; truncation would give -1. The field
  // must carry the negative value through its unsigned 64 bits.
  o.ModTime = std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(-1500)));
  b = PackWith(AsBytes("x"), o);
  EXPECT_EQ(static_cast<int64_t>(LoadBE64(b->data() + 9 + 11)), -2);
}

TEST(Payload, LongNamesAreCutAtACharacterBoundary) {
  PackOptions o;
  o.Name = std::string(1030, 'a');
  auto b = PackWith({}, o);
  ASSERT_TRUE(b);
  // 1024 is also the longest name Open accepts; the refusals below include one of 1025.
  EXPECT_EQ(LoadBE16(b->data() + 7), 1024);
  // 1023 bytes and a two-byte character across the limit: the character goes whole.
  o.Name = std::string(1023, 'a') + "\xc3\xa9" + "bc";
  b = PackWith({}, o);
  ASSERT_TRUE(b);
  EXPECT_EQ(LoadBE16(b->data() + 7), 1023);
  auto p = Open(*b, kZero);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, std::string(1023, 'a'));
}

TEST(Payload, OpenRefusals) {
  const Bytes three = {1, 2, 3};
  using Make = std::function<Bytes()>;
  // Each row gives a builder for the bytes, the error kind that Is must match and the full
  // message. The rows sit on the edges of the rules: 8 bytes is one short of the prefix, and a
  // size of 2^40 gets past the ceiling and is refused only by a later comparison, while 2^40 + 1
  // is refused by the ceiling itself.
  struct Case {
    const char* name;
    Make make;
    const Error* kind;
    std::string want;
  } cases[] = {
      {"8 bytes", [] { return Bytes{'F', 'G', 'P', 'L', 1, 0, 0, 0}; }, &ErrMalformedPayload,
       "container: malformed payload: 8 bytes is shorter than the prefix"},
      {"prefix only", [] { return Bytes{'F', 'G', 'P', 'L', 1, 0, 0, 0, 0}; },
       &ErrMalformedPayload, "container: malformed payload: truncated metadata block"},
      {"magic", [&] { Bytes b = block(0, 0, "a", 3, three, 3); b[0] = 'f'; return b; },
       &ErrMalformedPayload, "container: malformed payload: bad magic"},
      {"version", [&] { Bytes b = block(0, 0, "a", 3, three, 3); b[4] = 2; return b; },
       &ErrUnsupportedPayload, "container: unsupported payload: payload version 2, this build reads 1"},
      {"compression 2", [&] { return block(2, 0, "a", 3, three, 3); }, &ErrUnsupportedPayload,
       "container: unsupported payload: compression 2"},
      {"flags 0x02", [&] { return block(0, 2, "a", 3, three, 3); }, &ErrUnsupportedPayload,
       "container: unsupported payload: unknown payload flags 0x2"},
      {"flags 0x81", [&] { return block(0, 0x81, "a", 3, three, 3); }, &ErrUnsupportedPayload,
       "container: unsupported payload: unknown payload flags 0x81"},
      {"signed but short", [&] { return block(0, 1, "a", 3, three, 3); }, &ErrMalformedPayload,
       "container: malformed payload: payload claims a signature but is too short"},
      {"name 1025", [&] { return block(0, 0, std::string(1025, 'n'), 3, three, 3); },
       &ErrMalformedPayload, "container: malformed payload: name length 1025 exceeds 1024"},
      {"metadata cut", [&] { Bytes b = block(0, 0, "abc", 0, {}, 0); b.pop_back(); return b; },
       &ErrMalformedPayload, "container: malformed payload: truncated metadata block"},
      {"size 2^40 + 1", [&] { return block(0, 0, "a", (uint64_t{1} << 40) + 1, {}, 0); },
       &ErrMalformedPayload,
       "container: malformed payload: declared size exceeds the 1099511627776 byte ceiling"},
      {"body 2^40 + 1", [&] { return block(0, 0, "a", 0, {}, (uint64_t{1} << 40) + 1); },
       &ErrMalformedPayload,
       "container: malformed payload: declared size exceeds the 1099511627776 byte ceiling"},
      {"body 2^40 passes the ceiling", [&] { return block(0, 0, "a", 0, {}, uint64_t{1} << 40); },
       &ErrMalformedPayload,
       "container: malformed payload: body declares 1099511627776 bytes, 0 are present"},
      {"size 2^40 passes the ceiling", [&] { return block(0, 0, "a", uint64_t{1} << 40, {}, 0); },
       &ErrMalformedPayload,
       "container: malformed payload: recovered 0 bytes, metadata declares 1099511627776"},
      {"body longer", [&] { return block(0, 0, "a", 3, three, 2); }, &ErrMalformedPayload,
       "container: malformed payload: body declares 2 bytes, 3 are present"},
      {"size differs", [&] { return block(0, 0, "a", 4, three, 3); }, &ErrMalformedPayload,
       "container: malformed payload: recovered 3 bytes, metadata declares 4"},
  };
  for (const auto& c : cases) {
    auto p = Open(c.make(), kZero);
    ASSERT_FALSE(p) << c.name;
    // The full text is compared because several rows share one kind, and only the message shows
    // which check refused the block.
    EXPECT_EQ(p.error().Message(), c.want) << c.name;
    EXPECT_TRUE(p.error().Is(*c.kind)) << c.name;
  }
  // A stored name that is unsafe comes back sanitised.
  auto p = Open(block(0, 0, "..\\..\\Windows\\system.ini", 3, three, 3), kZero);
  ASSERT_TRUE(p);
  // Backslashes separate path components on every platform, so a name stored in Windows form
  // cannot lead out of a directory here.
  EXPECT_EQ(p->Name, "system.ini");
}

TEST(Payload, GzipBodyBounds) {
  const Bytes plain = Text(10000);
  auto gz = gzipCompress(plain);
  ASSERT_TRUE(gz);
  // The declared body length always matches the body, so a refusal comes from the gzip data or
  // from the declared size.
  auto withSize = [&](uint64_t size, const Bytes& body) {
    return Open(block(1, 0, "f", size, body, body.size()), kZero);
  };
  EXPECT_TRUE(withSize(10000, *gz));
  // Too small a size is caught while expanding, too large a size only by comparing lengths at the
  // end, hence the two different messages.
  EXPECT_EQ(Msg(withSize(9999, *gz)),
            "container: malformed payload: compressed body expands past the declared 9999 bytes");
  EXPECT_EQ(Msg(withSize(10001, *gz)),
            "container: malformed payload: recovered 10000 bytes, metadata declares 10001");
  EXPECT_EQ(Msg(withSize(0, *gz)),
            "container: malformed payload: compressed body expands past the declared 0 bytes");

  Bytes badCrc = *gz;
  // A gzip member ends in a 4-byte checksum and a 4-byte length. The sixth byte from the end lies
  // in the checksum, so the data still expands before the mismatch shows.
  badCrc[badCrc.size() - 6] ^= 1;
  Bytes badHeader = *gz;
  badHeader[0] = 0x1e;
  // Takes away part of the length field alone: the compressed data and the checksum are complete,
  // and the body is still refused.
  Bytes cut(gz->begin(), gz->end() - 3);
  Bytes garbage = *gz;
  // Bytes after a member are read as the start of another one. A single byte is too short for a
  // header to be judged, so the input seems to end early; with two, the magic can be checked and
  // is wrong.
  garbage.push_back(0);
  Bytes garbage2 = garbage;
  garbage2.push_back(0);
  struct Case {
    const char* name;
    Bytes body;
    std::string want;
  } cases[] = {
      {"checksum", badCrc, "container: malformed payload: gzip body: incorrect data check"},
      {"magic", badHeader, "container: malformed payload: gzip header: incorrect header check"},
      {"empty", {}, "container: malformed payload: gzip header: EOF"},
      {"header cut", Bytes(gz->begin(), gz->begin() + 5),
       "container: malformed payload: gzip header: unexpected EOF"},
      {"trailer cut", cut, "container: malformed payload: gzip body: unexpected EOF"},
      {"a byte after the member", garbage,
       "container: malformed payload: gzip body: unexpected EOF"},
      {"two bytes after the member", garbage2,
       "container: malformed payload: gzip body: incorrect header check"},
  };
  for (const auto& c : cases) {
    auto p = withSize(10000, c.body);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.want) << c.name;
    EXPECT_TRUE(p.error().Is(ErrMalformedPayload)) << c.name;
  }
}

TEST(Gzip, ConcatenatedMembersReadAsOneStream) {
  const Bytes a = Text(3000), b = Random(2000);
  auto ga = gzipCompress(a), gb = gzipCompress(b);
  ASSERT_TRUE(ga && gb);
  Bytes both = *ga;
  both.insert(both.end(), gb->begin(), gb->end());
  // The limit covers all members together. The two give 3000 + 2000 = 5000 bytes, which just fits;
  // at 4999 the second member goes past it, although each alone would fit.
  auto out = gzipDecompress(both, 5000);
  ASSERT_TRUE(out) << out.error().Message();
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(*out, want);
  EXPECT_EQ(Msg(gzipDecompress(both, 4999)),
            "container: malformed payload: compressed body expands past the declared 4999 bytes");
}

TEST(Gzip, ParallelStretchesMakeOneValidMember) {
  // 16 KiB of noise repeated over several stretches: every stretch but the first is made of
  // matches that reach back across its cut, which only a primed dictionary can find.
  const Bytes noise = Random(16384);
  // Whole copies are appended until the target is passed: 193 of them, 193 * 16384 = 3162112
  // bytes.
  Bytes data;
  while (data.size() < (3 << 20) + 5000) data.insert(data.end(), noise.begin(), noise.end());
  auto gz = gzipCompress(data);
  ASSERT_TRUE(gz);
  // The header carries neither a name nor a time, so it is the same whenever the data is
  // compressed.
  EXPECT_EQ(Bytes(gz->begin(), gz->begin() + 10),
            (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255}));  // empty header
  auto out = gzipDecompress(*gz, data.size());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(*out == data);
  // One member: nothing follows the trailer of the first.
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip wrapper, and 15 is the full 32 KiB window. zlib is used
  // directly because gzipDecompress joins members and could not show that there is just one.
  ASSERT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  Bytes sink(data.size());
  zs.next_in = gz->data();
  zs.avail_in = static_cast<uInt>(gz->size());
  zs.next_out = sink.data();
  zs.avail_out = static_cast<uInt>(sink.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // inflate stops after the first trailer, so input left over here would mean a second member or
  // stray bytes.
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  // The cost of cutting is small: within 0.5 % of one sequential deflate.
  uLongf seqLen = compressBound(data.size());
  // seqLen goes in as the capacity of the buffer and comes back as the compressed length, which
  // the comparison below relies on.
  Bytes seq(seqLen);
  ASSERT_EQ(compress2(seq.data(), &seqLen, data.data(), data.size(), 9), Z_OK);
  // One 200th is the 0.5 %: a sequential result of 30000 bytes would allow 30150.
  EXPECT_LE(gz->size(), seqLen + seqLen / 200);
}

TEST(Gzip, HugeExpansionStopsOneBytePastTheLimit) {
  // 8 MiB of zeros shrink close to deflate's best ratio, about 1000 to 1, so a very small input
  // asks for a very large output.
  const Bytes zeros(8 << 20);
  auto gz = gzipCompress(zeros);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), 20000u);
  EXPECT_EQ(Msg(gzipDecompress(*gz, 100)),
            "container: malformed payload: compressed body expands past the declared 100 bytes");
}

TEST(Payload, SignedBlocks) {
  auto alice = crypt::GenerateIdentity();
  auto bob = crypt::GenerateIdentity();
  ASSERT_TRUE(alice && bob);
  const crypt::Digest toBob = bob->Public.Fingerprint();
  PackOptions o;
  o.Name = "signed.txt";
  o.Compression = CompressionGzip;
  o.Signer = &*alice;
  // The fingerprint is not stored as a field of its own but goes into what is signed, so Open must
  // be given the same one for the signature to verify.
  o.RecipientFingerprint = toBob;
  const Bytes body = Text(20000);
  auto b = PackWith(body, o);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)[6], 1);
  // The body length is the third metadata field, 16 bytes past the start of the metadata at 9 +
  // 10. The body is compressed, so its stored length has to be read from the block.
  const size_t unsignedSize = 33 + 10 + LoadBE64(b->data() + 9 + 10 + 16);
  EXPECT_EQ(b->size(), unsignedSize + 6573);
  // A signed block ends in 6573 bytes: the signer's public identity, 6573 - 3373 = 3200 bytes, and
  // then a signature of 3373.
  EXPECT_EQ(Bytes(b->end() - 6573, b->end() - 3373), alice->Public.Bytes());

  auto p = Open(*b, toBob);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->Signer.has_value());
  EXPECT_EQ(p->Signer->Bytes(), alice->Public.Bytes());
  EXPECT_EQ(p->Body, body);

  // Another recipient, or passphrase zeros: the signature no longer verifies.
  for (const crypt::Digest& fp : {alice->Public.Fingerprint(), kZero}) {
    auto q = Open(*b, fp);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), "crypt: signature does not verify: Ed25519 half");
    EXPECT_TRUE(q.error().Is(crypt::ErrBadSignature));
  }
  // Another signer's identity put in place of the embedded one.
  Bytes swapped = *b;
  const Bytes bobPub = bob->Public.Bytes();
  // Bob's identity is well formed and parses, so the refusal comes from the signature, which was
  // made with Alice's key.
  std::copy(bobPub.begin(), bobPub.end(), swapped.end() - 6573);
  EXPECT_EQ(Msg(Open(swapped, toBob)), "crypt: signature does not verify: Ed25519 half");
  // A body byte changed after signing.
  Bytes changed = *b;
  // The metadata starts at 9 + 10 = 19, so index 20 is the second byte of the time. The signature
  // therefore covers more than the body.
  changed[20] ^= 1;
  EXPECT_EQ(Msg(Open(changed, toBob)), "crypt: signature does not verify: Ed25519 half");
  // An embedded identity that does not parse.
  Bytes badId = *b;
  // The ML-KEM key starts 32 bytes into the identity. It packs 12-bit coefficients that must be
  // below 3329, and two 0xff bytes make the first one 4095. The change would break the signature
  // as well, so this error shows that the identity is parsed first.
  std::fill(badId.end() - 6573 + 32, badId.end() - 6573 + 34, 0xff);
  auto r = Open(badId, toBob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(crypt::ErrMalformedIdentity)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("crypt: malformed identity: ML-KEM component: "));

  // Unsigned empty file: 33 + n bytes.
  PackOptions plain;
  plain.Name = "e";
  plain.Signer = &*alice;
  auto e = PackWith({}, plain);
  ASSERT_TRUE(e);
  // The block proper is 33 bytes and the one-byte name; the signer adds the same 6573 bytes even
  // when the body is empty.
  EXPECT_EQ(e->size(), 34u + 6573);
  // No recipient was set when packing, and the signature verifies against kZero.
  EXPECT_TRUE(Open(*e, kZero));
}

TEST(SanitiseName, Cases) {
  // A name that breaks a rule is replaced as a whole by "payload.bin", not repaired; only path
  // parts, surrounding white space and trailing dots are stripped. A drive counts only at the very
  // start, so "a:b" gives "b" but "dir\a:b" is refused for its colon. Device names are compared
  // without regard to case and on the part before the first dot, so "Lpt1.tar.gz" is caught while
  // "com10" and "console.txt" pass.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\dir\\report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"///", "payload.bin"},
      {"\\\\\\", "payload.bin"},
      {"C:", "payload.bin"},
      {"C:\\", "payload.bin"},
      {"C:name.txt", "name.txt"},
      {"\\\\server\\share", "payload.bin"},
      {"\\\\server\\share\\dir\\f.txt", "f.txt"},
      {"../../etc/passwd", "passwd"},
      {"dir/", "dir"},
      {"notes. . .", "notes"},
      {"  spaced name.txt \t", "spaced name.txt"},
      {"\xe3\x80\x80wide\xc2\xa0", "wide"},
      {"a<b", "payload.bin"},
      {"a:b", "b"},  // "a:" is a drive
      {"dir\\a:b", "payload.bin"},
      {"what?", "payload.bin"},
      {"pipe|", "payload.bin"},
      {"q\"uote", "payload.bin"},
      {"star*", "payload.bin"},
      {std::string("nul\0byte", 8), "payload.bin"},
      {"tab\there", "payload.bin"},
      {"del\x7f", "payload.bin"},
      {"bad\xff utf8", "payload.bin"},
      {"", "payload.bin"},
      {".", "payload.bin"},
      {"..", "payload.bin"},
      {"...", "payload.bin"},
      {"nul.txt", "payload.bin"},
      {"CON", "payload.bin"},
      {"con.txt", "payload.bin"},
      {"Lpt1.tar.gz", "payload.bin"},
      {"COM0", "payload.bin"},
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"lpt", "lpt"},
      {"café.txt", "café.txt"},
      // Other forms Windows opens as devices.
      {"CON .txt", "payload.bin"},
      {"aux  ", "payload.bin"},
      {"nul   .tar.gz", "payload.bin"},
      {"CONIN$", "payload.bin"},
      {"conout$.log", "payload.bin"},
      {"COM\xc2\xb9", "payload.bin"},
      {"lpt\xc2\xb2.txt", "payload.bin"},
      {"LPT\xc2\xb3", "payload.bin"},
      {"com\xc2\xb9x", "com\xc2\xb9x"},
      {"com\xe2\x81\xb4", "com\xe2\x81\xb4"},  // superscript four is not a device
      {" con", "payload.bin"},  // white space is trimmed before the test
  };
  for (const auto& c : cases) EXPECT_EQ(SanitiseName(c.in), c.want) << c.in;
}

TEST(SanitiseName, CutsAtACharacterBoundary) {
  // The limit is 1024 bytes, not characters, and a character that would cross it is dropped whole.
  // 1022 letters and a three-byte character make 1025, so 1022 remain; 1020 letters and a
  // four-byte one make exactly 1024 and are kept.
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {std::string(1024, 'a'), 1024},
      {std::string(2000, 'a'), 1024},
      {std::string(1023, 'a') + "\xc3\xa9", 1023},
      {std::string(1022, 'a') + "\xe2\x82\xac", 1022},
      {std::string(1021, 'a') + "\xf0\x9f\x98\x80", 1021},
      {std::string(1020, 'a') + "\xf0\x9f\x98\x80", 1024},
      {std::string(1022, 'a') + "\xc3\xa9", 1024},
  };
  for (const auto& c : cases) {
    const std::string got = SanitiseName(c.in);
    EXPECT_EQ(got.size(), c.want) << c.in.size();
    // The result must be an untouched prefix of the input, which a check of the length alone would
    // not show.
    EXPECT_EQ(got, c.in.substr(0, c.want));
    EXPECT_TRUE(ValidUTF8(got));
  }
}

}  // namespace
}  // namespace ferroglyph::container
