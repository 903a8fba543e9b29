// The identity parsers on any text. Selector 0: public; 1: private; 2: UnlockIdentity with no
// passphrase (never opens anything); 3: the bytes as a locked identity's container (costs kept
// small) unlocked with the fixed passphrase.
#include <cstdlib>
#include <string>

#include "crypt/errors.h"
#include "crypt/keyfile.h"
#include "fuzz_common.h"

using namespace ferroglyph;
using namespace ferroglyph::crypt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto p = ParsePublicIdentity(text);
      if (p) {
        auto again = ParsePublicIdentity(p->String());
        if (!again || again->Bytes() != p->Bytes()) std::abort();
      } else if (!p.error().Is(ErrMalformedIdentity)) {
        std::abort();
      }
      break;
    }
    case 1: {
      auto p = ParsePrivateIdentity(text);
      if (p) {
        auto again = ParsePrivateIdentity(p->String().str());
        if (!again || again->Public.Bytes() != p->Public.Bytes()) std::abort();
      } else if (!p.error().Is(ErrMalformedIdentity)) {
        std::abort();
      }
      break;
    }
    case 2: {
      auto p = UnlockIdentity(text, {});
      if (!p && IsLockedIdentity(text) && !p.error().Is(ErrIdentityLocked)) std::abort();
      break;
    }
    case 3: {
      Bytes c(data + 1, data + size);
      fuzz::Tame(c, false);
      auto p = UnlockIdentity(std::string(kLockedPrefix) + base64Encode(c), fuzz::kPassphrase);
      if (!p && p.error().Message().empty()) std::abort();
      break;
    }
  }
  return 0;
}
