// The sealing and opening operations shared by seal/open and encode/decode, so a container
// behaves the same whether it travels as a file or as a video.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "cli/env.h"
#include "cli/passphrase.h"
#include "container/container.h"

namespace ferroglyph::cli {

struct Sealed {
  Bytes Container;
  int64_t InputLength = 0;
};

struct sealRequest {
  std::string input;
  const passphraseSource* passphrase = nullptr;
  std::string recipient;  // -to
  std::string signer;     // -sign
  bool noCompress = false;
  uint32_t chunkSize = 0;
  KdfCost kdf;
  bool toSelf = false;
  const passphraseSource* identityPassphrase = nullptr;
};

Result<Sealed> sealFile(Env& env, const sealRequest& req);

// The flags seal and encode share. Registered once on a command's flag set; the passphrase
// sources are bound to this record, which must stay where it is until the flags are parsed.
struct sealFlags {
  std::string* to = nullptr;
  bool* noCompress = nullptr;
  std::string* sign = nullptr;
  bool* force = nullptr;
  kdfFlags kdf{};
  passphraseSource pass;
  passphraseSource idPass;

  void registerOn(FlagSet& fs);
  // The request for input `in` once the flags are parsed: costs narrowed, sources checked.
  Result<sealRequest> request(const std::string& in, uint32_t chunkSize, bool toSelf) const;
};

struct openRequest {
  const passphraseSource* passphrase = nullptr;
  std::string identity;  // -identity
  const passphraseSource* identityPassphrase = nullptr;
  std::string from;      // -from
  bool requireSignature = false;
};

Result<container::Payload> openSealed(Env& env, ByteView sealed, const openRequest& req);

// The flags open and decode share, bound like sealFlags.
struct openFlags {
  std::string* identity = nullptr;
  std::string* from = nullptr;
  bool* requireSignature = nullptr;
  bool* force = nullptr;
  passphraseSource pass;
  passphraseSource idPass;

  void registerOn(FlagSet& fs);
  Result<openRequest> request() const;
};

Status checkSigner(const std::string& expected, bool requireSignature,
                   const std::optional<crypt::PublicIdentity>& signer);
void reportSigner(Env& env, const container::Payload& p);
void reportVideoCost(Env& env, int64_t inputLength, int64_t sealedLength);

// Writes the recovered body and restores its modification time when one was stored.
Status writeRecovered(const std::string& path, const container::Payload& p, bool force);

}  // namespace ferroglyph::cli
