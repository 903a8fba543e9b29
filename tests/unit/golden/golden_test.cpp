// Files written once by an earlier build and kept in tests/golden (its README says how each was
// made): today's code must still open them to the same bytes, and still render the same
// pictures. Every other test writes and reads with the same source, so it cannot see a change
// of the formats themselves; these files can.
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "container/container.h"
#include "crypt/errors.h"
#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/stream.h"

namespace ferroglyph {
namespace {

const std::string kGolden = std::string(FG_SOURCE_DIR) + "/tests/golden/";

Bytes readGolden(const std::string& name) {
  std::ifstream in(kGolden + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << kGolden + name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Inflates a gzip file whole.
Bytes gunzip(const Bytes& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  Bytes out;
  z.next_in = const_cast<uint8_t*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    uint8_t buf[1 << 16];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// A binary PGM with a maximum of 255 and single line breaks, as the pictures were written.
GreyFrame parsePGM(const Bytes& file) {
  const std::string text = textOf(file);
  int w = 0, h = 0, max = 0, used = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "P5\n%d %d\n%d\n%n", &w, &h, &max, &used), 3);
  EXPECT_EQ(max, 255);
  GreyFrame f(w, h);
  EXPECT_EQ(file.size(), static_cast<size_t>(used) + f.Pix.size());
  if (file.size() == static_cast<size_t>(used) + f.Pix.size()) {
    std::copy(file.begin() + used, file.end(), f.Pix.begin());
  }
  return f;
}

// The passphrase container: Argon2id at its cheapest settings, a gzip-compressed payload, a
// stored name and time, no signature.
TEST(GoldenContainer, PassphraseWithCompressedPayload) {
  const Bytes sealed = readGolden("passphrase.fgly");
  auto header = crypt::ParseHeader(sealed);
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(header->Header.Mode, crypt::ModePassphrase);
  EXPECT_EQ(header->Header.argonTime, 1u);
  EXPECT_EQ(header->Header.argonMemory, 8192u);
  EXPECT_EQ(header->Header.argonLanes, 1);
  EXPECT_EQ(header->Header.ChunkSize, 65536u);

  Bytes passphrase = readGolden("passphrase.txt");
  auto block = crypt::Open(sealed, passphrase, nullptr);
  ASSERT_TRUE(block) << block.error().Message();
  auto payload = container::Open(*block, crypt::Digest{});
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->Name, "notes.txt");
  // 2024-03-01 12:00:00 UTC
  EXPECT_EQ(payload->ModTime, container::Time{std::chrono::seconds{1709294400}});
  EXPECT_EQ(payload->Size, 2240u);
  EXPECT_EQ(payload->Compression, container::CompressionGzip);
  EXPECT_FALSE(payload->Signer.has_value());
  EXPECT_EQ(payload->Body, readGolden("notes.txt"));

  // The same file under another passphrase is refused: the check above is the key's doing.
  passphrase.back() ^= 1;
  auto wrong = crypt::Open(sealed, passphrase, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(crypt::ErrAuthenticationFailed)) << wrong.error().Message();
}

// The recipient container: the hybrid exchange to a test-only identity, an uncompressed payload
// signed by another test-only identity.
TEST(GoldenContainer, RecipientWithSignedUncompressedPayload) {
  const Bytes sealed = readGolden("recipient.fgly");
  auto recipient = crypt::ParsePrivateIdentity(textOf(readGolden("test-only-recipient.fglykey")));
  ASSERT_TRUE(recipient) << recipient.error().Message();
  auto signer = crypt::ParsePublicIdentity(textOf(readGolden("test-only-signer.fglypub")));
  ASSERT_TRUE(signer) << signer.error().Message();

  auto header = crypt::ParseHeader(sealed);
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(header->Header.Mode, crypt::ModeHybrid);
  EXPECT_EQ(header->Header.recipient, recipient->Public.Fingerprint());

  auto block = crypt::Open(sealed, {}, &*recipient);
  ASSERT_TRUE(block) << block.error().Message();
  auto payload = container::Open(*block, recipient->Public.Fingerprint());
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->Name, "data.bin");
  // 2001-09-09 01:46:40 UTC
  EXPECT_EQ(payload->ModTime, container::Time{std::chrono::seconds{1000000000}});
  EXPECT_EQ(payload->Size, 1000u);
  EXPECT_EQ(payload->Compression, container::CompressionNone);
  ASSERT_TRUE(payload->Signer.has_value());
  EXPECT_EQ(payload->Signer->Bytes(), signer->Bytes());
  EXPECT_EQ(payload->Body, readGolden("data.bin"));
}

// The pictures of passphrase.fgly under each profile (without the lead-in and hold, which
// repeat pictures): the frames that carry its bytes, the others being all zeros. The decoder
// must read the container back from them, and the encoder must render them again pixel for
// pixel.
TEST(GoldenFrames, DecodeToTheContainerAndRenderAlike) {
  const Bytes sealed = readGolden("passphrase.fgly");
  const struct {
    const char* profile;
    int pictures;
  } cases[] = {{"archive", 1}, {"social", 2}, {"social-hd", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto p = profile::Lookup(c.profile);
    ASSERT_TRUE(p);
    p->LeadIn = false;
    p->Hold = 1;
    auto codec = codec::New(*p);
    ASSERT_TRUE(codec) << codec.error().Message();

    std::vector<GreyFrame> golden;
    for (int i = 0; i < c.pictures; ++i) {
      golden.push_back(parsePGM(gunzip(
          readGolden("frames/" + std::string(c.profile) + "-" + std::to_string(i) + ".pgm.gz"))));
    }

    codec::Decoder d = (*codec)->NewDecoder();
    for (const GreyFrame& g : golden) d.Add(g);
    auto got = d.Finish();
    EXPECT_TRUE(got && *got == sealed) << (got ? "other bytes" : got.error().Message());
    EXPECT_EQ(d.Unreadable(), 0);

    std::vector<GreyFrame> rendered;
    const Status st = (*codec)->EncodeTo(sealed, [&](int i, GreyFrame f) -> Status {
      if (i < c.pictures) rendered.push_back(std::move(f));
      return {};
    });
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(rendered.size(), golden.size());
    for (size_t i = 0; i < golden.size(); ++i) {
      EXPECT_EQ(rendered[i].Width, golden[i].Width) << i;
      EXPECT_EQ(rendered[i].Height, golden[i].Height) << i;
      ASSERT_EQ(rendered[i].Stride, rendered[i].Width) << i;
      EXPECT_TRUE(rendered[i].Pix == golden[i].Pix) << "picture " << i << " renders differently";
    }
  }
}

}  // namespace
}  // namespace ferroglyph
