// The sealing and opening operations shared by seal/open and encode/decode, so a container
// behaves the same whether it travels as a file or as a video.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "cli/env.h"
#include "cli/fileio.h"
#include "cli/passphrase.h"
#include "container/container.h"

namespace ferroglyph::cli {

// The largest input the container format holds, as the signed size files are measured in.
inline constexpr int64_t kFormatCeiling = static_cast<int64_t>(container::kMaxDeclaredSize);

// "<path> is <size>, above the <ceiling> ceiling of the container format"
Error aboveFormatCeiling(const std::string& path, int64_t size);

struct SealRequest {
  std::string input;  // a path, or "-" for standard input
  // The name stored in the container; empty means the input's last path element (nothing is
  // stored for standard input, and opening then names the file "payload.bin").
  std::string name;
  const PassphraseSource* passphrase = nullptr;
  std::string recipient;  // -to
  std::string signer;     // -sign
  bool noCompress = false;
  uint32_t chunkSize = 0;
  KdfCost kdf;
  bool toSelf = false;
  const PassphraseSource* identityPassphrase = nullptr;
};

// What sealToFile wrote.
struct SealedFile {
  int64_t InputLength = 0;      // bytes read from the input (what a pipe gave, for a pipe)
  int64_t ContainerLength = 0;  // bytes of the container at outPath
};

// Seals req.input into the container file outPath at constant memory: the input is read as it
// is sealed, and the container goes to a temporary file beside outPath that is renamed into
// place only when it is complete. Without force an existing outPath is refused (after the
// work, by the safe write rule). Nothing is left at outPath or beside it on failure. An input
// of "-" is standard input (copied to a temporary file first, since the block states its
// length before its body); an outPath of "-" is standard output, written as it is sealed.
Result<SealedFile> sealToFile(Env& env, const SealRequest& req, const std::string& outPath,
                              bool force);

struct OpenRequest {
  const PassphraseSource* passphrase = nullptr;
  std::string identity;  // -identity
  const PassphraseSource* identityPassphrase = nullptr;
  std::string from;  // -from
  bool requireSignature = false;
};

// What openSealedFile wrote: the payload's metadata and signer (Body stays empty), and where.
struct OpenedFile {
  container::Payload Payload;  // Body empty; Size is the recovered length
  std::string Path;            // the file written
};

// Opens the container file containerPath at constant memory. The file is decrypted into a
// temporary file beside its target (a signed payload block is also copied beside it, to be read
// back once for its signature), checked (chunks, payload, signature, signer), and only then
// renamed into place
// with its stored modification time; any failure leaves nothing behind. outPath empty means
// the name stored in the container (in the current directory). A containerPath of "-" is
// standard input. An outPath of "-" is standard output: an unsigned payload is released chunk
// by chunk as each authenticates (a later fault ends in an error after what came before), a
// signed one, or one that -from or -require-signature must check, only once it is checked.
Result<OpenedFile> openSealedFile(Env& env, const std::string& containerPath,
                                  const OpenRequest& req, const std::string& outPath, bool force);

void reportSigner(Env& env, const container::Payload& p);
void reportVideoCost(Env& env, int64_t inputLength, int64_t sealedLength);

// Refuses (as misuse) to write `what` ("a container", "a video") to a terminal: out is "-"
// while standard output is one, or a path that names one.
Status refuseTerminal(const std::string& out, std::string_view what);

// When out is "-", sends the command's reports to Stderr, since standard output carries the
// data.
void reportsAsideFrom(Env& env, const std::string& out);

// The advice for an output in the way of a recovered file (the file there is often the
// original).
void adviseExisting(Env& env, const Error& e);

}  // namespace ferroglyph::cli
