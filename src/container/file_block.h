// The payload block built from a file and read back into one, at constant memory: the block
// is produced and consumed as a stream of bytes, so a file of any size passes through a fixed
// amount of memory. The bytes are those PackWith gives and the checks and messages those of
// Open, signed blocks included: a signature covers the whole block, so the block's bytes are
// read once more to sign or to verify it, from a file rather than from memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "container/container.h"
#include "crypt/sign.h"
#include "crypt/stream.h"
#include "platform/file.h"

namespace ferroglyph::container {

// A block over a file, read as a stream: its head (prefix, name, time, lengths), then its
// body, straight from the file or from a spool file holding the compressed body, then for a
// signed block the signer's public identity and the signature.
class FileBlock {
 public:
  FileBlock() = default;
  FileBlock(const FileBlock&) = delete;
  FileBlock& operator=(const FileBlock&) = delete;
  ~FileBlock();  // removes the spool file

  uint64_t Size() const {
    return head_.size() + bodySize_ + (signer_ ? kSignatureTrailerSize : 0);
  }
  container::Compression Stored() const { return stored_; }
  // The block's bytes in order, once. The body's file must still hold exactly the bytes it
  // held when it was packed; one that shrank or grew meanwhile is an error, and so is, for a
  // signed block, one whose bytes differ from those signed.
  crypt::ReadFn Reader();

 private:
  friend Result<std::unique_ptr<FileBlock>> PackFile(const std::string&, uint64_t,
                                                     const PackOptions&, const std::string&);
  Bytes head_;
  std::string name_;  // the file packed, for messages
  std::string bodyPath_;
  std::string spool_;  // the temporary file of a compressed body, if any
  uint64_t bodySize_ = 0;
  container::Compression stored_ = CompressionNone;
  // A signed block: the signer, read once through the block at packing and once more through
  // Reader, which then hands out the trailer.
  std::optional<crypt::PayloadSigner> signer_;
  Bytes pub_;
};

// Packs the regular file at `path`, `size` bytes long, as PackWith packs its bytes. A
// compressed body is spooled to a temporary file beside `spoolBeside` so that its length is
// known before the head is written; it is kept only when strictly shorter than the file. With
// a signer, the block (head and body) is read through once here for the signature's first
// half of the work.
Result<std::unique_ptr<FileBlock>> PackFile(const std::string& path, uint64_t size,
                                            const PackOptions& options,
                                            const std::string& spoolBeside);

// The size of the block PackFile makes of the file, found without keeping the compressed body.
Result<uint64_t> PackedFileSize(const std::string& path, uint64_t size,
                                const PackOptions& options);

// Reads a block handed over in pieces, as Open reads a whole one. The metadata is announced to
// `begin` as soon as it is read (before the body), and the file's bytes go to `body`, signed
// block or not; only Finish says whether what was handed out may be kept. A signature covers
// the block up to its last 6573 bytes and is checked with the signer named in them, so Finish
// reads a signed block once more: its head from memory, an uncompressed body back from where
// `body` put it (through `reread`, which gives those bytes again from the first), and the rest
// (a compressed body as it came, the trailer, anything past the declared body) from an
// owner-only spool file beside `spoolBeside`. A fault in the block does not stop the pieces:
// it is remembered and reported by Finish, so a fault of the stream that carries the pieces,
// found later, is reported first by its carrier.
class BlockReader {
 public:
  using BeginFn = std::function<Status(const Metadata&)>;
  using RereadFn = std::function<Result<crypt::ReadFn>()>;
  BlockReader(const crypt::Digest& recipientFingerprint, BeginFn begin, crypt::WriteFn body,
              RereadFn reread, std::string spoolBeside);
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader();

  // The next piece of the block. Errors only from `begin`, `body` and the spool file.
  Status Write(ByteView piece);
  // After the last piece: the payload (Body empty), or the block's first fault.
  Result<Payload> Finish();
  // Whether the block is signed; known once the block's first bytes are in, before `begin`.
  bool Signed() const { return signed_; }

 private:
  struct inflater;
  Status fault(Error e);
  Status toBody(ByteView b);
  Status bodyBytes(ByteView b);
  void keepTail(ByteView piece);
  Status spool(ByteView piece);
  void dropSpool();
  Result<Payload> finishBody();
  Result<Payload> finishSigned();
  Status checkSignature(const crypt::PublicIdentity& signer, ByteView signature);

  crypt::Digest fingerprint_;
  BeginFn begin_;
  crypt::WriteFn body_;
  RereadFn reread_;
  std::optional<Error> fault_;
  Bytes head_;           // the bytes up to the body
  bool signed_ = false;
  std::string spoolBeside_;
  std::string spoolPath_;  // a signed block's bytes that `body` was not given as they came
  platform::File spool_;
  Bytes tail_;             // a signed block's last bytes (at least the trailer's, once there)
  bool stopped_ = false;   // a signed block's head cannot be read on; Finish says why
  bool started_ = false;  // metadata read and announced
  size_t nameLen_ = 0;
  Payload meta_;
  uint64_t bodyLen_ = 0;
  uint64_t bodySeen_ = 0;  // body bytes present so far (also past the declared length)
  uint64_t total_ = 0;     // block bytes so far
  uint64_t produced_ = 0;  // file bytes handed to body_
  std::unique_ptr<inflater> z_;
};

}  // namespace ferroglyph::container
