// The block built from a file and read back in pieces, against PackWith and Open.
#include "container/file_block.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include "platform/file.h"
#include "platform/tempdir.h"
#include "testutil.h"

namespace ferroglyph::container {
namespace {

// Fingerprint used wherever a test names no recipient. A signature only verifies against the
// fingerprint it was made for, so signedByHand and readInPieces share this default.
const crypt::Digest kZero{};

using testing::Msg;
using testing::Random;
using testing::Text;

// Takes the first vector by value, so appending leaves the caller's copy as it was.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test gets its own temporary directory. Inputs and output paths both lie in it, so counting
// its entries shows whether a block left anything behind.
class FileBlockTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which is why the other members
  // dereference dir_ without a check.
  void SetUp() override {
    auto d = platform::TempDir::Make("fg-file-block-");
    ASSERT_TRUE(d) << Msg(d);
    dir_.emplace(std::move(*d));
  }
  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. Tests
  // that reuse a name remove the old file first.
  std::string write(const std::string& name, const Bytes& b) {
    const std::string path = dir_->Path() + "/" + name;
    auto f = platform::File::CreateNew(path);
    EXPECT_TRUE(f) << Msg(f);
    EXPECT_TRUE(f->Write(b));
    EXPECT_TRUE(f->Close());
    return path;
  }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(platform::PathFromUtf8(dir_->Path()))) {
      ++n;
    }
    return n;
  }
  std::optional<platform::TempDir> dir_;
};

// Calls the reader until it reports 0 bytes, which marks the end. An error drops what was gathered
// so far, so a caller sees either the complete stream or the failure. `step` is the buffer size
// and so the most one call can return; it must not be 0.
Result<Bytes> readAll(const crypt::ReadFn& r, size_t step) {
  Bytes out;
  Bytes buf(step);
  for (;;) {
    auto n = r(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// PackWith, which has the whole body in memory, is the reference. PackFile must stream the same
// bytes from disk, and PackedFileSize must foretell their number, for bodies chosen around the
// sizes where the code changes its path.
TEST_F(FileBlockTest, PackFileGivesTheBytesPackWithGives) {
  const Bytes probeText = Text(kGzipProbe);
  struct Case {
    const char* name;
    Bytes body;
    // `ask` is the compression requested and `want` the one the block must record. They differ
    // where gzip does not pay: one byte 'x' asked as gzip is stored with none.
    Compression ask, want;
  } cases[] = {
      {"empty, compression asked", {}, CompressionGzip, CompressionNone},
      {"empty, none asked", {}, CompressionNone, CompressionNone},
      {"one byte", {'x'}, CompressionGzip, CompressionNone},
      {"text around a chunk", Text(65537), CompressionGzip, CompressionGzip},
      {"text, one stretch less one", Text(kGzipStretch - 1), CompressionGzip, CompressionGzip},
      {"text, one stretch and one", Text(kGzipStretch + 1), CompressionGzip, CompressionGzip},
      {"text, the probe exactly", Text(kGzipProbe), CompressionGzip, CompressionGzip},
      {"text, the probe and one", Text(kGzipProbe + 1), CompressionGzip, CompressionGzip},
      {"text, the probe and a group", Text(kGzipProbe + kGzipGroup), CompressionGzip,
       CompressionGzip},
      {"text, several groups", Text(kGzipProbe + 2 * kGzipGroup + kGzipStretch + 3),
       CompressionGzip, CompressionGzip},
      {"text, none asked", Text(70000), CompressionNone, CompressionNone},
      {"random below the probe", Random(100000), CompressionGzip, CompressionNone},
      {"random past the probe: gives up", Random(kGzipProbe + 5), CompressionGzip,
       CompressionNone},
      // Text that shrinks first and then stops shrinking: the whole is compared at the end.
      {"text then random", concat(probeText, Random(3 << 20)), CompressionGzip, CompressionGzip},
      // Random first: compression stops at the probe even though the rest would shrink.
      {"random then text", concat(Random(kGzipProbe), Text(8 << 20)), CompressionGzip,
       CompressionNone},
      // Signed blocks (head of 43 bytes, trailer of 6573) that end around a 64 KiB chunk and
      // a 4 MiB batch of the sealing stream.
      {"a chunk less one, signed", Random(65536 - 43 - 6573 - 1), CompressionNone,
       CompressionNone},
      {"a chunk, signed", Random(65536 - 43 - 6573), CompressionNone, CompressionNone},
      {"a chunk and one, signed", Random(65536 - 43 - 6573 + 1), CompressionNone,
       CompressionNone},
      {"a batch, signed", Random((4 << 20) - 43 - 6573), CompressionGzip, CompressionNone},
      {"a batch and one, signed", Random((4 << 20) - 43 - 6573 + 1), CompressionNone,
       CompressionNone},
  };
  // The signed rows at the end of the table depend on the trailer size: 65536 - 43 - 6573 = 58920
  // body bytes make a signed block of exactly 65536, and the rows on either side miss that by one
  // byte.
  auto signer = crypt::GenerateIdentity();
  ASSERT_TRUE(signer) << Msg(signer);
  crypt::SigningRandom rnd;
  // PackWith and PackFile sign separately. With fresh randomness for each, their ML-DSA signatures
  // would differ and the byte comparison below would fail on correct blocks.
  rnd.fill(0x5a);
  crypt::Digest recipient{};
  // A fingerprint other than the default, so the signed rows also show that the recipient set in
  // the options reaches the signature.
  recipient[31] = 7;
  for (const auto& c : cases) {
    // Every row unsigned and signed, under fixed ML-DSA randomness.
    for (const bool sign : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sign ? " (signed)" : ""));
      PackOptions o;
      o.Name = "dir/report.txt";
      // The time is stored in the block, so it is fixed here rather than taken from the file just
      // written.
      o.ModTime = Time(std::chrono::seconds(1700000000));
      o.Compression = c.ask;
      if (sign) {
        o.Signer = &*signer;
        o.RecipientFingerprint = recipient;
        o.SigningRandom = &rnd;
      }
      auto whole = PackWith(c.body, o);
      ASSERT_TRUE(whole) << Msg(whole);
      // Byte 6 is the flags byte: 1 for a signed block, 0 for an unsigned one.
      EXPECT_EQ((*whole)[6], sign ? 1 : 0);
      const std::string path = write("input", c.body);
      // The predicted size has to count the head, the body as it will be stored after any
      // compression, and the trailer when signed.
      auto sized = PackedFileSize(path, c.body.size(), o);
      ASSERT_TRUE(sized) << Msg(sized);
      EXPECT_EQ(*sized, whole->size());
      // 65536 reads in whole 64 KiB pieces, while 70001 puts the reads across those boundaries. A
      // fresh block is packed for each step, and it is destroyed at the end of the pass.
      for (size_t step : {size_t{70001}, size_t{65536}}) {
        auto fb = PackFile(path, c.body.size(), o, dir_->Path() + "/out.fgly");
        ASSERT_TRUE(fb) << Msg(fb);
        EXPECT_EQ((*fb)->Stored(), c.want);
        EXPECT_EQ((*fb)->Size(), whole->size());
        auto streamed = readAll((*fb)->Reader(), step);
        ASSERT_TRUE(streamed) << Msg(streamed);
        EXPECT_TRUE(*streamed == *whole) << step;
        // Byte 5 is the compression byte. Checking it in the reference as well shows that both
        // packers made the same choice, not just that PackFile reports it.
        EXPECT_EQ((*whole)[5], c.want);
      }
      if (sign) {
        auto opened = Open(*whole, recipient);
        ASSERT_TRUE(opened) << Msg(opened);
        EXPECT_TRUE(opened->Body == c.body);
      }
      // Both blocks are gone by now, so the one entry allowed is the input file.
      EXPECT_EQ(entries(), 1u) << "the spool file is removed with its block";
      ASSERT_TRUE(platform::RemoveFile(path));
    }
  }
}

// The grouped stretches of the streaming compressor make the very bytes of the one-shot
// compressor, whatever the number of cores.
TEST(GzipStream, SameMemberAsGzipAppend) {
  // Covers an empty body, a small one, one just short of the probe, and 7 MiB + 12345 = 7352377
  // bytes, which is long enough to be split up.
  for (size_t n : {size_t{0}, size_t{1000}, kGzipProbe - 1, (size_t{7} << 20) + 12345}) {
    SCOPED_TRACE(n);
    const Bytes data = Text(n);
    Bytes one;
    ASSERT_TRUE(gzipAppend(data, one));
    Bytes streamed;
    size_t at = 0;
    auto z = gzipStream(
        [&](std::span<uint8_t> buf) -> Result<size_t> {
          // Hands out at most 333333 bytes a call, however large the buffer, so the compressor
          // must cope with short reads. For n = 1000 the first call gives 1000 and the next gives
          // 0, the end.
          const size_t k = std::min({buf.size(), data.size() - at, size_t{333333}});
          if (k != 0) std::memcpy(buf.data(), data.data() + at, k);
          at += k;
          return k;
        },
        data.size(),
        [&](ByteView b) -> Status {
          streamed.insert(streamed.end(), b.begin(), b.end());
          return {};
        });
    ASSERT_TRUE(z) << Msg(z);
    // Two layers: the Result carries an error, the optional inside it says whether a count was
    // produced at all. Text has to produce one, even for n = 0.
    ASSERT_TRUE(z->has_value());
    EXPECT_EQ(**z, streamed.size());
    EXPECT_TRUE(streamed == one);
  }
}

// The file holds 5000 bytes while the caller claims 4000 or 6000, which stands for a file that
// grew or shrank after its size was taken.
TEST_F(FileBlockTest, PackFileRefusesAFileThatChangedSize) {
  const std::string path = write("input", Text(5000));
  PackOptions o;
  o.Name = "input";
  // Without gzip, PackFile succeeds despite the wrong size; the mismatch comes out only when the
  // block is read.
  auto grown = PackFile(path, 4000, o, dir_->Path() + "/out");
  ASSERT_TRUE(grown) << Msg(grown);
  EXPECT_EQ(Msg(readAll((*grown)->Reader(), 1 << 16)), path + " changed while it was being sealed");
  auto shrunk = PackFile(path, 6000, o, dir_->Path() + "/out");
  ASSERT_TRUE(shrunk) << Msg(shrunk);
  EXPECT_EQ(Msg(readAll((*shrunk)->Reader(), 1 << 16)),
            path + " changed while it was being sealed");
  // With gzip the file is already read while packing, so the same mismatch makes PackFile itself
  // fail, and PackedFileSize too.
  o.Compression = CompressionGzip;
  EXPECT_EQ(Msg(PackFile(path, 6000, o, dir_->Path() + "/out")),
            path + " changed while it was being sealed");
  EXPECT_EQ(Msg(PackedFileSize(path, 6000, o)), path + " changed while it was being sealed");
  EXPECT_EQ(Msg(PackedFileSize(path, 4000, o)), path + " changed while it was being sealed");
}

// A signed block is read twice, once when packed and once as it is sealed: a file that changes
// in between, in length or only in its bytes, gives no signature.
TEST_F(FileBlockTest, PackFileRefusesASignedFileThatChangedBetweenItsReadings) {
  auto signer = crypt::GenerateIdentity();
  ASSERT_TRUE(signer) << Msg(signer);
  const Bytes body = Random(200000);
  Bytes flipped = body;
  // Flips one bit and keeps the length, so a size check alone cannot notice this change.
  flipped[123456] ^= 1;
  struct Case {
    const char* name;
    Bytes then;
  } cases[] = {
      {"a byte changed", flipped},
      {"grown", concat(body, {'x'})},
      {"shrunk", Bytes(body.begin(), body.end() - 1)},
  };
  // Each row packs the original body, puts other contents under the same path, and only then reads
  // the block. PackFile has to succeed; the refusal belongs to the second reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("input", body);
    PackOptions o;
    o.Name = "input";
    o.Signer = &*signer;
    auto fb = PackFile(path, body.size(), o, dir_->Path() + "/out");
    ASSERT_TRUE(fb) << Msg(fb);
    // The file must be removed after PackFile has returned and before the stream is read, since
    // the change has to fall between the two readings.
    ASSERT_TRUE(platform::RemoveFile(path));
    write("input", c.then);
    EXPECT_EQ(Msg(readAll((*fb)->Reader(), 1 << 16)), path + " changed while it was being sealed");
    ASSERT_TRUE(platform::RemoveFile(path));
  }
}

// A block by hand: compression byte, flags byte, name, time, size, body.
Bytes block(uint8_t compression, uint8_t flags, std::string_view name, uint64_t size,
            const Bytes& body, uint64_t declaredBody) {
  // Layout: 4 bytes of magic, version, compression, flags, the name length in two big-endian
  // bytes, the name, then three 8-byte big-endian numbers and the body. With the name "abc" the
  // body starts at 9 + 3 + 24 = 36.
  Bytes b(kFixedSize + name.size());
  const uint8_t prefix[7] = {'F', 'G', 'P', 'L', 1, compression, flags};
  std::memcpy(b.data(), prefix, sizeof prefix);
  StoreBE16(&b[7], static_cast<uint16_t>(name.size()));
  if (!name.empty()) std::memcpy(b.data() + kPrefixSize, name.data(), name.size());
  uint8_t* m = b.data() + kPrefixSize + name.size();
  StoreBE64(m, 1700000000);
  StoreBE64(m + 8, size);
  // Both `size`, the length after decompression, and the stored body length are written as given
  // and never checked against `body`, so a caller can build blocks whose head is untrue.
  StoreBE64(m + 16, declaredBody);
  const size_t at = b.size();
  b.resize(at + body.size());
  if (!body.empty()) std::memcpy(b.data() + at, body.data(), body.size());
  return b;
}

// What one run of BlockReader gave, gathered through its callbacks, so that it can be compared
// with the result of Open.
struct ReadOut {
  // Starts as an error, so a run that never calls Finish cannot pass for a successful one.
  Result<Payload> payload = Fail(Errorf("not finished"));
  Bytes body;
  // Counts calls of the metadata callback; a good block must announce its metadata exactly once.
  int begun = 0;
  size_t left = 0;  // entries left in the spool's directory once the reader is done
};

// Does for a given directory what the fixture's entries() does for its own; the BlockReader tests
// run without that fixture.
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(platform::PathFromUtf8(dir))) {
    ++n;
  }
  return n;
}

// Hands the block over `step` bytes at a time; `finish` false drops the reader unfinished.
ReadOut readInPieces(const Bytes& b, size_t step, const crypt::Digest& fp = kZero,
                     bool finish = true) {
  // Declared before the reader because the callbacks hold references to it and may run for as long
  // as the reader lives.
  ReadOut r;
  auto dir = platform::TempDir::Make("fg-block-reader-");
  EXPECT_TRUE(dir) << Msg(dir);
  {
    // The inner scope ends the reader's life before the last count below, so an unfinished run
    // also covers what its destructor cleans up.
    BlockReader reader(
        fp,
        [&](const Metadata&) -> Status {
          ++r.begun;
          return {};
        },
        [&](ByteView piece) -> Status {
          r.body.insert(r.body.end(), piece.begin(), piece.end());
          return {};
        },
        [&]() -> Result<crypt::ReadFn> {
          // Lets the reader go over the body again from its start. Each call makes a new offset,
          // held by a shared pointer so that it outlives this lambda and copies of the returned
          // function advance together.
          auto at = std::make_shared<size_t>(0);
          return crypt::ReadFn([&r, at](std::span<uint8_t> buf) -> Result<size_t> {
            const size_t n = std::min(buf.size(), r.body.size() - *at);
            if (n != 0) std::memcpy(buf.data(), r.body.data() + *at, n);
            *at += n;
            return n;
          });
        },
        dir->Path() + "/out");
    for (size_t at = 0; at < b.size(); at += step) {
      // Write is expected to succeed even for a damaged block; the refusal comes from Finish. An
      // empty block gets no Write at all. With 10 bytes and a step of 7 the pieces are 7 and 3.
      EXPECT_TRUE(reader.Write(ByteView(b).subspan(at, std::min(step, b.size() - at))));
    }
    if (finish) {
      r.payload = reader.Finish();
      // Counted while the reader is still alive, so Finish itself must have removed the spool, not
      // the destructor.
      r.left = entriesIn(dir->Path());
    }
  }
  if (!finish) r.left = entriesIn(dir->Path());
  return r;
}

// A signed block by hand: `region` (flags byte set by the caller), the signer's public
// identity and a signature over `region`.
Bytes signedByHand(Bytes region, const crypt::PrivateIdentity& signer,
                   const crypt::Digest& fp = kZero) {
  // Signs the region as it stands, malformed or not. The signature is then valid, and the reader
  // has to refuse the block for what its contents say.
  auto sig = crypt::Sign(region, &signer, fp);
  EXPECT_TRUE(sig) << Msg(sig);
  // The trailer's order matters: 3200 bytes of public identity first, then the signature, whose
  // Ed25519 half of 64 bytes precedes the ML-DSA half.
  const Bytes pub = signer.Public.Bytes();
  region.insert(region.end(), pub.begin(), pub.end());
  region.insert(region.end(), sig->begin(), sig->end());
  return region;
}

// Open is the reference: for each block, good or bad, the piecewise reader must end with the same
// message and, on success, the same payload, whatever the sizes of the pieces.
TEST(BlockReader, ReadsAndRefusesAsOpenDoes) {
  const Bytes body = Text(300000);
  Bytes gz;
  ASSERT_TRUE(gzipAppend(body, gz));
  Bytes twoMembers = gz;
  // Gzip allows members to follow one another, so this is a valid stream that expands to 2 *
  // 300000 = 600000 bytes, the size its row declares.
  twoMembers.insert(twoMembers.end(), gz.begin(), gz.end());
  Bytes longer = gz;
  // One byte more than `body`. The rows that use it declare 300000, so decompression passes the
  // declared size by a single byte.
  Bytes bigBody = Text(300001);
  longer.clear();
  ASSERT_TRUE(gzipAppend(bigBody, longer));
  Bytes cut = gz;
  cut.resize(gz.size() / 2);
  Bytes damaged = gz;
  damaged[gz.size() / 2] ^= 0x55;
  PackOptions o;
  o.Name = "a.txt";
  o.Compression = CompressionGzip;
  const Bytes packed = *PackWith(body, o);
  o.Compression = CompressionNone;
  const Bytes packedRaw = *PackWith(body, o);
  auto alice = crypt::GenerateIdentity();
  ASSERT_TRUE(alice) << Msg(alice);
  // Set only after the two unsigned blocks are packed, because `o` is reused and every later
  // PackWith signs.
  o.Signer = &*alice;
  // Kept short so that the block, 38 + 20000 + 6573 = 26611 bytes, stays below the limit for
  // feeding it one byte at a time.
  const Bytes signedRaw = *PackWith(Text(20000), o);
  o.Compression = CompressionGzip;
  const Bytes signedGzip = *PackWith(body, o);
  // Works on a copy, so each row starts from the intact block. The head here is 9 + 5 + 24 = 38
  // bytes: offset 20 falls in the stored time, offset 100 in the body.
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 1;
    return b;
  };
  // Start of the trailer; the offsets 3200 and 3264 within it are where the two signature halves
  // begin. The shortest signed input that holds a prefix and a trailer is 9 + 6573 = 6582 bytes,
  // hence the row cut at 6581.
  const size_t trailerAt = signedRaw.size() - kSignatureTrailerSize;

  struct Case {
    const char* name;
    Bytes block;
  } cases[] = {
      {"packed gzip", packed},
      {"packed raw", packedRaw},
      {"empty body", block(0, 0, "e", 0, {}, 0)},
      {"two gzip members", block(1, 0, "m", 2 * body.size(), twoMembers, twoMembers.size())},
      {"eight bytes", Bytes(packed.begin(), packed.begin() + 8)},
      {"nothing", {}},
      {"prefix only", Bytes(packed.begin(), packed.begin() + 9)},
      {"bad magic", block(0, 0, "x", 1, {'a'}, 1)},
      {"version 2",
       [] {
         Bytes b = block(0, 0, "x", 1, {'a'}, 1);
         b[4] = 2;
         return b;
       }()},
      {"compression 2", block(2, 0, "x", 1, {'a'}, 1)},
      {"flags 0x02", block(0, 2, "x", 1, {'a'}, 1)},
      {"name length 1025",
       [] {
         Bytes b = block(0, 0, std::string(1025, 'n'), 1, {'a'}, 1);
         return b;
       }()},
      {"declared size past 2^40", block(0, 0, "x", (uint64_t{1} << 40) + 1, {'a'}, 1)},
      {"body shorter than declared", block(0, 0, "x", 10, Text(9), 10)},
      {"body longer than declared", block(0, 0, "x", 10, Text(11), 10)},
      {"raw body shorter than its size", block(0, 0, "x", 10, Text(9), 9)},
      {"gzip expands past", block(1, 0, "x", body.size(), longer, longer.size())},
      {"gzip short of its size", block(1, 0, "x", body.size() + 1, gz, gz.size())},
      {"gzip cut", block(1, 0, "x", body.size(), cut, cut.size())},
      {"gzip damaged", block(1, 0, "x", body.size(), damaged, damaged.size())},
      {"gzip empty", block(1, 0, "x", 0, {}, 0)},
      {"gzip header damaged", block(1, 0, "x", 5, {0x1f, 0x8c, 8, 0, 0}, 5)},
      {"gzip with trailing junk",
       [&] {
         Bytes b = gz;
         b.push_back(7);
         return block(1, 0, "x", body.size(), b, b.size());
       }()},
      {"signed raw", signedRaw},
      {"signed gzip", signedGzip},
      {"signed empty body", signedByHand(block(0, 1, "e", 0, {}, 0), *alice)},
      {"signed, a body byte changed", flip(signedRaw, 100)},
      {"signed, a head byte changed", flip(signedRaw, 20)},
      {"signed, the Ed25519 half changed", flip(signedRaw, trailerAt + 3200 + 5)},
      {"signed, the ML-DSA half changed", flip(signedRaw, trailerAt + 3200 + 64 + 500)},
      {"signed, the identity damaged",
       [&] {
         Bytes b = signedRaw;
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(trailerAt) + 32,
                   b.begin() + static_cast<std::ptrdiff_t>(trailerAt) + 34, 0xff);
         return b;
       }()},
      {"signed, the last byte cut", Bytes(signedRaw.begin(), signedRaw.end() - 1)},
      {"signed, a byte appended", concat(signedRaw, {0})},
      {"signed but too short", block(0, 1, "x", 1, {'a'}, 1)},
      {"signed, one byte too short", Bytes(signedRaw.begin(), signedRaw.begin() + 6581)},
      {"signed, the prefix and a trailer", signedByHand(Bytes(signedRaw.begin(), signedRaw.begin() + 9), *alice)},
      {"signed, name length 1025",
       signedByHand(block(0, 1, std::string(1025, 'n'), 1, {'a'}, 1), *alice)},
      {"signed, metadata cut", [&] {
         // Takes the last byte of the 24 after the name, then signs what is left: the signature
         // verifies but the metadata is incomplete.
         Bytes b = block(0, 1, "abc", 0, {}, 0);
         b.pop_back();
         return signedByHand(b, *alice);
       }()},
      {"signed, declared size past 2^40",
       signedByHand(block(0, 1, "x", (uint64_t{1} << 40) + 1, {'a'}, 1), *alice)},
      {"signed, body longer than declared", signedByHand(block(0, 1, "x", 10, Text(11), 10), *alice)},
      {"signed, body shorter than declared", signedByHand(block(0, 1, "x", 10, Text(9), 10), *alice)},
      {"signed, gzip expands past",
       signedByHand(block(1, 1, "x", body.size(), longer, longer.size()), *alice)},
      {"signed, gzip damaged",
       signedByHand(block(1, 1, "x", body.size(), damaged, damaged.size()), *alice)},
      {"signed, raw body short of its size",
       signedByHand(block(0, 1, "x", 10, Text(9), 9), *alice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = Open(c.block, kZero);
    // The last step is larger than the block, so everything arrives in one Write.
    for (size_t step : {size_t{1}, size_t{7}, size_t{65536}, c.block.size() + 1}) {
      SCOPED_TRACE(step);
      // One byte per Write is too slow for the large blocks; the small ones still get it, which
      // puts a cut at every position.
      if (step == 1 && c.block.size() > 100000) continue;
      auto got = readInPieces(c.block, step);
      EXPECT_EQ(Msg(got.payload), Msg(want));
      EXPECT_EQ(got.left, 0u) << "a signed block's spool is gone after Finish";
      // Only accepted blocks are compared further. A refused one may already have handed out part
      // of its body, so nothing is asked of it.
      if (want) {
        EXPECT_TRUE(got.body == want->Body);
        EXPECT_EQ(got.payload->Name, want->Name);
        EXPECT_EQ(got.payload->ModTime, want->ModTime);
        EXPECT_EQ(got.payload->Size, want->Size);
        EXPECT_EQ(got.payload->Compression, want->Compression);
        EXPECT_EQ(got.payload->Signer.has_value(), want->Signer.has_value());
        if (want->Signer) {
          EXPECT_TRUE(got.payload->Signer->Bytes() == want->Signer->Bytes());
        }
        EXPECT_EQ(got.begun, 1);
      }
    }
  }
}

// A signed block streams as an unsigned one does: its metadata is announced and its body handed
// out as they arrive, before the signature is known; Finish alone says whether to keep them.
TEST(BlockReader, SignedBlocksStreamAndAreCheckedAtFinish) {
  auto alice = crypt::GenerateIdentity();
  ASSERT_TRUE(alice) << Msg(alice);
  PackOptions o;
  o.Name = "signed.txt";
  o.Compression = CompressionGzip;
  o.Signer = &*alice;
  const Bytes body = Text(200000);
  auto signedBlock = PackWith(body, o);
  ASSERT_TRUE(signedBlock) << Msg(signedBlock);

  // Unfinished: everything already handed out, and the spool removed with the reader.
  auto partial = readInPieces(*signedBlock, 4099, kZero, false);
  // No Finish was called, yet the metadata and the entire body have come through the callbacks:
  // nothing is held back for the signature.
  EXPECT_EQ(partial.begun, 1);
  EXPECT_TRUE(partial.body == body);
  EXPECT_EQ(partial.left, 0u);

  auto got = readInPieces(*signedBlock, 4099);
  ASSERT_TRUE(got.payload) << Msg(got.payload);
  EXPECT_TRUE(got.body == body);
  ASSERT_TRUE(got.payload->Signer);
  EXPECT_TRUE(got.payload->Signer->Bytes() == alice->Public.Bytes());
  // The body went to the callback, so the payload from Finish does not carry it a second time,
  // unlike the one from Open.
  EXPECT_TRUE(got.payload->Body.empty());

  // Another recipient's fingerprint: the signature does not verify.
  crypt::Digest other{};
  other[0] = 1;
  auto wrong = readInPieces(*signedBlock, 4099, other);
  EXPECT_EQ(Msg(wrong.payload), "crypt: signature does not verify: Ed25519 half");
  EXPECT_EQ(Msg(wrong.payload), Msg(Open(*signedBlock, other)));
}

}  // namespace
}  // namespace ferroglyph::container
