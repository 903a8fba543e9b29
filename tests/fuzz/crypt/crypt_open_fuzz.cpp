// Open on fuzzed containers. Selector 0: the bytes as a container (Argon2id costs kept small,
// hybrid headers sometimes addressed to the fixed identity). Selector 1: a valid container built
// from the input under a fixed header, then edited as the input says; it must open to the same
// plaintext when unedited and never open to anything else.
#include <cstdlib>

#include "crypt/stream.h"
#include "fuzz_common.h"

using namespace ferroglyph;
using namespace ferroglyph::crypt;

namespace {

struct FixedStream {
  Header header;
  Bytes headerBytes;
  StreamCipher cipher;
};

const FixedStream& fixed() {
  static const FixedStream f = [] {
    FixedStream s;
    s.header.Mode = ModePassphrase;
    s.header.Suite = SuiteXChaCha20Poly1305;
    s.header.ChunkSize = 1024;
    for (size_t i = 0; i < s.header.noncePrefix.size(); ++i) s.header.noncePrefix[i] = uint8_t(i);
    for (size_t i = 0; i < s.header.argonSalt.size(); ++i) s.header.argonSalt[i] = uint8_t(~i);
    s.header.argonTime = 1;
    s.header.argonMemory = 8;
    s.header.argonLanes = 1;
    auto mk = s.header.passphraseMasterKey(fuzz::kPassphrase);
    auto c = newChunkWriter(s.header, *mk);
    auto hb = s.header.MarshalBinary();
    if (!mk || !c || !hb) std::abort();
    s.cipher = std::move(*c);
    s.headerBytes = *hb;
    return s;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Bytes c(in.begin(), in.end());
    fuzz::Tame(c, (data[0] & 2) != 0);
    const bool withIdentity = (data[0] & 4) != 0;
    auto r = Open(c, (data[0] & 8) ? ByteView{} : fuzz::kPassphrase,
                  withIdentity ? &fuzz::FixedIdentity() : nullptr);
    if (!r && r.error().Message().empty()) std::abort();
    return 0;
  }
  // Plaintext length from the first two bytes, edits from what follows the plaintext.
  if (in.size() < 2) return 0;
  const size_t plainLen = std::min<size_t>(LoadBE16(in.data()) % 4096, in.size() - 2);
  const ByteView plain = in.subspan(2, plainLen);
  const ByteView edits = in.subspan(2 + plainLen);
  const FixedStream& f = fixed();
  Bytes c = f.headerBytes;
  const size_t n = plain.empty() ? 1 : (plain.size() + 1023) / 1024;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = std::min<size_t>(1024, plain.size() - i * 1024);
    const size_t at = c.size();
    c.resize(at + 4 + len + kTagSize);
    StoreBE32(&c[at], static_cast<uint32_t>(len + kTagSize));
    f.cipher.seal(plain.subspan(i * 1024, len), static_cast<uint32_t>(i), i == n - 1, &c[at + 4]);
  }
  const Bytes original = c;
  for (size_t k = 0; k + 3 <= edits.size() && !c.empty(); k += 3) {
    const size_t pos = LoadBE16(&edits[k + 1]) % c.size();
    switch (edits[k] % 4) {
      case 0: c[pos] ^= static_cast<uint8_t>(edits[k] | 1); break;
      case 1: c.resize(pos); break;
      case 2: c.push_back(edits[k + 2]); break;
      case 3: c.erase(c.begin() + static_cast<std::ptrdiff_t>(pos)); break;
    }
  }
  fuzz::Tame(c, false);  // edits may have reached the header's costs
  auto r = Open(c, fuzz::kPassphrase, nullptr);
  if (c == original) {
    if (!r || *r != Bytes(plain.begin(), plain.end())) std::abort();
  } else if (r && *r != Bytes(plain.begin(), plain.end())) {
    std::abort();
  }
  return 0;
}
