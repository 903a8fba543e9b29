/*
 * Wraps the secret text of an identity in a passphrase container and writes that as prefixed
 * base64, then reverses the steps. The prefix alone decides which form a text is in, so
 * UnlockIdentity takes both.
 */
#include "crypt/keyfile.h"

#include "base/format.h"

#include "crypt/errors.h"
#include "crypt/header.h"
#include "crypt/stream.h"

namespace ferroglyph::crypt {

Result<std::string> LockIdentity(const PrivateIdentity* id, ByteView passphrase, uint32_t time,
                                 uint32_t memory, uint8_t lanes) {
  if (id == nullptr) return Fail(Errorf("crypt: no identity to lock"));
  if (passphrase.empty()) return Fail(Errorf("crypt: locking an identity needs a passphrase"));
  SealOptions opts;
  opts.Passphrase = SecureBytes(passphrase);
  opts.ArgonTime = time;
  opts.ArgonMemory = memory;
  opts.ArgonLanes = lanes;
  // Kept in a named variable because Seal is given a view into it, not a copy.
  const SecureString text = id->String();
  auto sealed = Seal(AsBytes(text.str()), opts);
  if (!sealed) return Fail(Wrapf(sealed.error(), "crypt: locking the identity: {}"));
  return std::string(kLockedPrefix) + base64Encode(*sealed);
}

bool IsLockedIdentity(std::string_view text) {
  return TrimSpace(text).starts_with(kLockedPrefix);
}

// Needs no passphrase, so a caller can look at the Argon2id costs before paying them.
Result<Header> LockedIdentityHeader(std::string_view text) {
  auto container = decodeToken(TrimSpace(text), kLockedPrefix);
  if (!container) return Fail(container.error());
  auto parsed = ParseHeader(*container);
  if (!parsed) return Fail(parsed.error());
  return parsed->Header;
}

Result<PrivateIdentity> UnlockIdentity(std::string_view text, ByteView passphrase) {
  text = TrimSpace(text);
  // A plain text needs no unlocking, and the passphrase is ignored.
  if (!IsLockedIdentity(text)) return ParsePrivateIdentity(text);
  if (passphrase.empty()) return Fail(ErrIdentityLocked);
  auto container = decodeToken(text, kLockedPrefix);
  if (!container) return Fail(container.error());
  auto opened = Open(*container, passphrase, nullptr);
  if (!opened) return Fail(opened.error());
  // The identity's secret text: zeroed when this scope ends, on every path.
  const SecureBytes plain(*opened);
  // The opened buffer is a second copy of the secret, so it is cleared as soon as plain holds the
  // text and before parsing can fail.
  Wipe(*opened);
  auto id = ParsePrivateIdentity(TrimSpace(AsText(plain)));
  if (!id) {
    return Fail(Wrapf(id.error(),
                      "crypt: the passphrase was accepted but the contents are not an identity: {}"));
  }
  return id;
}

}  // namespace ferroglyph::crypt
