// Known answers for the library calls the containers rest on, from the Wycheproof collection:
// X25519, Ed25519 verification, XChaCha20-Poly1305 (IETF) and HKDF-SHA-512.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypt/identity.h"
#include "crypt/key_schedule.h"
#include "crypt/random.h"
#include "crypt/sign.h"
#include "crypt/stream.h"

namespace ferroglyph::crypt {
namespace {

using json = nlohmann::json;

// The test groups of a vector file; a missing or empty file fails the test.
json load(const std::string& name) {
  std::ifstream f(std::string(FG_VECTORS_DIR) + "/wycheproof/" + name);
  EXPECT_TRUE(f.good()) << name;
  json groups = f.good() ? json::parse(f)["testGroups"] : json::array();
  EXPECT_FALSE(groups.empty()) << name;
  return groups;
}

Bytes hex(const json& v) {
  Bytes b;
  EXPECT_TRUE(HexDecode(v.get<std::string>(), b));
  return b;
}

bool isZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

TEST(Vectors, X25519) {
  ASSERT_TRUE(sodiumReady());
  for (const auto& g : load("x25519_test.json")) {
    for (const auto& t : g["tests"]) {
      const Bytes priv = hex(t["private"]), pub = hex(t["public"]), want = hex(t["shared"]);
      auto got = x25519(priv, pub);
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
      ASSERT_NE(t["result"], "invalid") << id;
      if (isZero(want)) {
        // A low-order peer key: refused rather than giving zeros.
        EXPECT_FALSE(got) << id;
      } else {
        ASSERT_TRUE(got) << id;
        EXPECT_EQ(HexEncode(*got), HexEncode(want)) << id;
      }
    }
  }
}

TEST(Vectors, Ed25519Verify) {
  ASSERT_TRUE(sodiumReady());
  for (const auto& g : load("ed25519_test.json")) {
    const Bytes pk = hex(g["publicKey"]["pk"]);
    for (const auto& t : g["tests"]) {
      const bool want = t["result"] == "valid";
      EXPECT_EQ(ed25519Verify(pk, hex(t["msg"]), hex(t["sig"])), want) << t["tcId"];
    }
  }
}

TEST(Vectors, XChaCha20Poly1305) {
  ASSERT_TRUE(sodiumReady());
  int valid = 0, invalid = 0;  // the cases of the groups kept
  for (const auto& g : load("xchacha20_poly1305_test.json")) {
    // Only the 24-byte nonce, 16-byte tag and 32-byte key the containers use.
    if (g["ivSize"] != 192 || g["tagSize"] != 128 || g["keySize"] != 256) continue;
    for (const auto& t : g["tests"]) {
      const Bytes key = hex(t["key"]), iv = hex(t["iv"]), aad = hex(t["aad"]),
                  msg = hex(t["msg"]), ct = hex(t["ct"]), tag = hex(t["tag"]);
      Bytes sealed = ct;
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      Bytes out(msg.size());
      const bool isValid = t["result"] == "valid";
      EXPECT_EQ(aeadOpen(key, iv, aad, sealed, out.data()), isValid) << t["tcId"];
      if (isValid) {
        EXPECT_EQ(out, msg) << t["tcId"];
        Bytes mine(msg.size() + 16);
        aeadSeal(key, iv, aad, msg, mine.data());
        EXPECT_EQ(mine, sealed) << t["tcId"];
        ++valid;
      } else {
        ++invalid;
      }
    }
  }
  // The file's groups of those sizes hold 246 valid and 60 invalid cases.
  EXPECT_EQ(valid, 246);
  EXPECT_EQ(invalid, 60);
}

TEST(Vectors, HkdfSHA512) {
  for (const auto& g : load("hkdf_sha512_test.json")) {
    for (const auto& t : g["tests"]) {
      auto got = hkdfSHA512(hex(t["ikm"]), hex(t["salt"]), hex(t["info"]), t["size"].get<size_t>());
      if (t["result"] == "valid") {
        ASSERT_TRUE(got) << t["tcId"];
        EXPECT_EQ(HexEncode(*got), t["okm"].get<std::string>()) << t["tcId"];
      } else {
        EXPECT_FALSE(got) << t["tcId"];
      }
    }
  }
}

}  // namespace
}  // namespace ferroglyph::crypt
