// The flag records seal and encode, and open and decode, share: each registers its flags on a
// command's flag set and gives the request for the operations of seal_ops.h once they are parsed.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cli/flags.h"
#include "cli/passphrase.h"
#include "cli/seal_ops.h"

namespace ferroglyph::cli {

// The flags seal and encode share. Registered once on a command's flag set; the passphrase
// sources are bound to this record, which must stay where it is until the flags are parsed.
struct SealFlags {
  std::string* to = nullptr;
  bool* noCompress = nullptr;
  std::string* sign = nullptr;
  bool* force = nullptr;
  KdfFlags kdf{};
  PassphraseSource pass;
  PassphraseSource idPass;

  const FlagSet* set = nullptr;

  void registerOn(FlagSet& fs);
  // The request for input `in` once the flags are parsed: costs narrowed, sources checked,
  // and key choices that exclude each other refused as misuse (a container has one key).
  Result<SealRequest> request(const std::string& in, uint32_t chunkSize, bool toSelf) const;

 private:
  Status checkKeyChoice(bool toSelf) const;
};

// The flags open and decode share, bound like SealFlags.
struct OpenFlags {
  std::string* identity = nullptr;
  std::string* from = nullptr;
  bool* requireSignature = nullptr;
  bool* force = nullptr;
  PassphraseSource pass;
  PassphraseSource idPass;

  void registerOn(FlagSet& fs);
  Result<OpenRequest> request() const;
};

}  // namespace ferroglyph::cli
