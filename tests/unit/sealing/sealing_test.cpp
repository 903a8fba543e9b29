/*
 * Exercises the signer policy and the full round trip from body to sealed bytes and back.
 * CheckSigner is tested as a plain decision table over who signed, who was expected and whether a
 * signature is required. The round trip turns a SealChoice into settings, packs, seals, then opens
 * with the right key and with a wrong one, for both a recipient and a passphrase.
 */
#include "sealing/sealing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ferroglyph::sealing {
namespace {

crypt::PrivateIdentity generated() {
  auto id = crypt::GenerateIdentity();
  EXPECT_TRUE(id.has_value());
  return std::move(*id);
}

TEST(Sealing, CheckSignerCases) {
  const crypt::PrivateIdentity a = generated();
  const crypt::PrivateIdentity b = generated();
  // A read back from its text: another object with the same key is the same signer.
  auto aAgain = crypt::ParsePublicIdentity(a.Public.String());
  ASSERT_TRUE(aAgain.has_value());
  // A with one byte changed at the far end of its key: the whole key counts, not a prefix.
  crypt::PublicIdentity aAltered = a.Public;
  aAltered.mldsa.back() ^= 1;
  // Confirms that the flipped bit shows in the serialised identity. Without that, the "one byte
  // off" row would compare two equal keys and prove nothing.
  ASSERT_NE(aAltered.Bytes(), a.Public.Bytes());

  using P = std::optional<crypt::PublicIdentity>;
  // An empty signer means unsigned, and an empty expected means that no particular signer was
  // asked for. When a signer is both expected and required, the expectation decides the answer: an
  // unsigned input gives NotSignedButExpected, not NotSignedButRequired.
  struct Case {
    std::string name;
    P signer;
    P expected;
    bool require;
    SignerCheck want;
  };
  const std::vector<Case> rows = {
      {"unsigned, nothing asked", std::nullopt, std::nullopt, false, SignerCheck::Ok},
      {"signed, nothing asked", a.Public, std::nullopt, false, SignerCheck::Ok},
      {"signed, signature required", a.Public, std::nullopt, true, SignerCheck::Ok},
      {"signed by the one expected", a.Public, *aAgain, false, SignerCheck::Ok},
      {"signed by the one expected, required", a.Public, a.Public, true, SignerCheck::Ok},
      {"unsigned, signer expected", std::nullopt, a.Public, false,
       SignerCheck::NotSignedButExpected},
      {"unsigned, signer expected and required", std::nullopt, a.Public, true,
       SignerCheck::NotSignedButExpected},
      {"signed by another identity", b.Public, a.Public, false, SignerCheck::SignedByAnother},
      {"signed by another, required", b.Public, a.Public, true, SignerCheck::SignedByAnother},
      {"signed by a key one byte off", aAltered, a.Public, false, SignerCheck::SignedByAnother},
      {"unsigned, signature required", std::nullopt, std::nullopt, true,
       SignerCheck::NotSignedButRequired},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CheckSigner(r.signer, r.expected, r.require), r.want) << r.name;
  }
}

TEST(Sealing, SealsAndOpensInMemory) {
  const crypt::PrivateIdentity to = generated();
  const crypt::PrivateIdentity other = generated();
  const crypt::PrivateIdentity signer = generated();
  const Bytes body(5000, 'x');
  const std::string passphrase = "correct horse battery";

  struct Case {
    std::string name;
    SealChoice choice;
    OpenKey right;
    OpenKey wrong;
  };
  // The rows hold pointers to the identities above, which must therefore outlive them. The
  // passphrase row sets low Argon2 costs to keep key derivation cheap. Its opening keys carry only
  // the passphrase, not those costs.
  const std::vector<Case> rows = {
      {"to a recipient, signed",
       {.Recipient = &to.Public, .Signer = &signer, .ChunkSize = 1024},
       {.Identity = &to},
       {.Identity = &other}},
      {"under a passphrase, stored as is",
       {.Passphrase = AsBytes(passphrase),
        .Compress = false,
        .ArgonTime = 1,
        .ArgonMemory = 64,
        .ArgonLanes = 1},
       {.Passphrase = AsBytes(passphrase)},
       {.Passphrase = AsBytes(std::string_view("another passphrase"))}},
  };
  for (const auto& r : rows) {
    // Packing comes first because Seal takes the packed block. The file name goes into the pack
    // settings and has to come back out of the opened result.
    SealSettings s = SettingsFor(r.choice);
    s.Pack.Name = "a.txt";
    auto block = container::PackWith(body, s.Pack);
    ASSERT_TRUE(block.has_value()) << r.name;
    auto sealed = crypt::Seal(*block, s.Seal);
    ASSERT_TRUE(sealed.has_value()) << r.name;

    int decrypted = 0;
    auto opened = OpenInMemory(*sealed, r.right, [&] { ++decrypted; });
    ASSERT_TRUE(opened.has_value()) << r.name << ": " << opened.error().Err.Message();
    EXPECT_EQ(decrypted, 1) << r.name;
    EXPECT_EQ(opened->Body, body) << r.name;
    EXPECT_EQ(opened->Name, "a.txt") << r.name;
    // A signer is reported exactly when one was used: the first row must have one, the passphrase
    // row must not.
    EXPECT_EQ(opened->Signer.has_value(), r.choice.Signer != nullptr) << r.name;
    if (opened->Signer) {
      EXPECT_EQ(CheckSigner(opened->Signer, signer.Public, true), SignerCheck::Ok) << r.name;
    }

    auto refused = OpenInMemory(*sealed, r.wrong, [&] { ++decrypted; });
    ASSERT_FALSE(refused.has_value()) << r.name;
    EXPECT_EQ(refused.error().Step, OpenStep::Decrypt) << r.name;
    // The counter is not reset, so 2 means the callback ran for the refused attempt as well. It
    // therefore does not signal that decryption succeeded.
    EXPECT_EQ(decrypted, 2) << r.name;
  }
}

}  // namespace
}  // namespace ferroglyph::sealing
