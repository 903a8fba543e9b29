// The sealing and opening operations seal, open, encode and decode share.
#include "cli/seal_ops.h"

#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/io.h"
#include "cli/fileio.h"
#include "cli/identity_cmds.h"
#include "cli/pending_file.h"
#include "container/file_block.h"
#include "crypt/errors.h"
#include "crypt/header.h"
#include "crypt/stream.h"
#include "platform/console.h"
#include "profile/profile.h"
#include "sealing/sealing.h"

namespace ferroglyph::cli {

namespace {

// What sealing needs besides the input: the key material and the signer, resolved from the
// request (asking for a passphrase when it comes to that).
struct SealKeys {
  SecureString passphrase;
  std::optional<crypt::PublicIdentity> recipient;
  std::optional<crypt::PrivateIdentity> signer;
};

Status resolveSealKeys(Env& env, const SealRequest& req, SealKeys& k) {
  std::string recipientText = req.recipient;
  bool fromSelf = false;
  if (recipientText.empty() && req.toSelf) {
    auto pub = machinePublicPath();
    if (!pub) {
      *env.Stderr << fmt::format(
                         "No identity on this machine, so this will be sealed under a "
                         "passphrase instead ({}).\n",
                         pub.error().Message())
                  << std::flush;
    } else {
      recipientText = *pub;
      fromSelf = true;
    }
  }

  if (!recipientText.empty()) {
    auto r = resolveRecipient(recipientText);
    if (!r) return Fail(r.error());
    k.recipient = std::move(*r);
    if (fromSelf) {
      *env.Stdout << fmt::format(
          "Sealed for this machine's identity ({}). Only somebody holding it can open this, and "
          "that includes you: keep it.\n",
          k.recipient->Short());
    }
  } else {
    PassphraseSource none;
    const PassphraseSource& src = req.passphrase != nullptr ? *req.passphrase : none;
    auto pass = src.resolveInteractive(env, "Passphrase: ");
    if (!pass) return Fail(pass.error());
    k.passphrase = std::move(*pass);
  }

  if (!req.signer.empty()) {
    auto s = resolveIdentity(env, req.signer, req.identityPassphrase);
    if (!s) return Fail(s.error());
    k.signer = std::move(*s);
  }
  return {};
}

// The block's and the cipher's options for the request's keys; the block is named after the
// input and carries its time (a stream has no name and no time of its own).
sealing::SealSettings settingsFor(const SealRequest& req, const SealKeys& k, int64_t modSeconds) {
  sealing::SealSettings s = sealing::SettingsFor({
      .Passphrase = AsBytes(k.passphrase.str()),
      .Recipient = k.recipient ? &*k.recipient : nullptr,
      .Signer = k.signer ? &*k.signer : nullptr,
      .Compress = !req.noCompress,
      .ChunkSize = req.chunkSize,
      .ArgonTime = req.kdf.Time,
      .ArgonMemory = req.kdf.Memory,
      .ArgonLanes = req.kdf.Lanes,
  });
  if (req.input == kStdStream) {
    s.Pack.Name = req.name;
  } else {
    s.Pack.Name = req.name.empty() ? baseName(req.input) : req.name;
    s.Pack.ModTime = container::Time(std::chrono::seconds(modSeconds));
  }
  return s;
}

// Whether the first bytes of a file are those of a video container: an ISO media file (MP4,
// MOV, 3GP), Matroska or WebM, AVI, FLV or an MPEG transport stream.
bool looksLikeVideo(ByteView head) {
  auto at = [&](size_t off, std::string_view magic) {
    return head.size() >= off + magic.size() &&
           std::memcmp(head.data() + off, magic.data(), magic.size()) == 0;
  };
  return at(4, "ftyp") || at(0, "\x1a\x45\xdf\xa3") || (at(0, "RIFF") && at(8, "AVI ")) ||
         at(0, "FLV") || (head.size() > 188 && head[0] == 0x47 && head[188] == 0x47);
}

// One line on what a failure to open most likely means, where the format can tell: the
// header names the identity a container is for, and the first chunk authenticates only under
// the right key, so a fault after it is damage.
void adviseOpenFailure(Env& env, const Error& e, crypt::Mode mode) {
  if (e.Is(crypt::ErrNoEndMarker)) {
    env.Advice =
        "The container is cut short: what came before the cut authenticated, but its end is "
        "missing. Get the whole file again.";
  } else if (!e.Is(crypt::ErrAuthenticationFailed)) {
    return;
  } else if (!e.Is(crypt::ErrFirstChunkFailed)) {
    env.Advice =
        "The first chunks opened, so the key is right: the container was damaged after it was "
        "sealed. Get an intact copy.";
  } else if (mode == crypt::ModeHybrid) {
    env.Advice =
        "The container names this identity, so the key is right: it was damaged after it was "
        "sealed. Get an intact copy.";
  } else {
    env.Advice =
        "Either the passphrase is wrong or the container was damaged; the format cannot tell "
        "which. Try the passphrase again (letter case, keyboard layout); if it is right, get an "
        "intact copy.";
  }
}

}  // namespace

Error aboveFormatCeiling(const std::string& path, int64_t size) {
  return Errorf("{} is {}, above the {} ceiling of the container format", path, humanBytes(size),
                humanBytes(kFormatCeiling));
}

Result<SealedFile> sealToFile(Env& env, const SealRequest& req, const std::string& outPath,
                              bool force) {
  const bool fromStdin = req.input == kStdStream;
  platform::FileInfo info{platform::FileKind::Fifo};
  if (!fromStdin) {
    auto st = platform::Stat(req.input);
    if (!st) return Fail(st.error());
    info = *st;
  }
  if (info.Kind == platform::FileKind::Directory) {
    return Fail(Errorf("{} is a directory", req.input));
  }
  if (info.Kind == platform::FileKind::Regular && info.Size > kFormatCeiling) {
    return Fail(aboveFormatCeiling(req.input, info.Size));
  }
  // The container's temporary file is made first, so that an output directory that is not
  // there is reported before anything is read or asked for.
  const bool toStdout = outPath == kStdStream;
  if (fromStdin && !toStdout) {
    // A stream cannot be read twice: an output in the way is refused before it is read.
    if (auto kind = platform::PlanWrite(outPath, force); !kind) return Fail(kind.error());
  }
  PendingFile out;
  if (!toStdout) {
    if (auto st = out.create(outPath); !st) return Fail(st.error());
  }
  // A pipe, a FIFO or a device tells its length only by ending: it is copied to a temporary
  // file first, so the block's lengths are known before the block is written.
  PendingFile spool;
  std::string bodyPath = req.input;
  int64_t size = info.Size;
  if (info.Kind != platform::FileKind::Regular) {
    if (auto st = spool.create(outPath); !st) return Fail(st.error());
    auto in = fromStdin ? platform::File::StandardInput() : platform::File::OpenRead(req.input);
    if (!in) return Fail(in.error());
    const std::string shown = fromStdin ? "standard input" : req.input;
    std::vector<uint8_t> buf(size_t{1} << 20);
    size = 0;
    for (;;) {
      auto n = in->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      size += static_cast<int64_t>(*n);
      if (size > kFormatCeiling) return Fail(aboveFormatCeiling(shown, size));
      if (auto st = spool.file().Write(ByteView(buf.data(), *n)); !st) return Fail(st.error());
    }
    Wipe(buf);
    if (auto st = spool.file().Close(); !st) return Fail(st.error());
    bodyPath = spool.path();
  }

  SealKeys k;
  if (auto st = resolveSealKeys(env, req, k); !st) return Fail(st.error());
  const sealing::SealSettings settings = settingsFor(req, k, info.ModSeconds);
  zero(k.passphrase);

  // A signed block is read once here for its signature and once more as it is sealed.
  auto fileBlock = container::PackFile(bodyPath, static_cast<uint64_t>(size), settings.Pack,
                                       besideTarget(outPath));
  if (!fileBlock) return Fail(fileBlock.error());
  const uint64_t blockSize = (*fileBlock)->Size();
  crypt::ReadFn reader = (*fileBlock)->Reader();

  // Standard output takes the container as it is sealed: a reader that is given a cut one
  // finds no end-of-stream marker in it.
  platform::File stdoutFile;
  if (toStdout) {
    auto f = platform::File::StandardOutput();
    if (!f) return Fail(f.error());
    stdoutFile = std::move(*f);
  }
  platform::File& sink = toStdout ? stdoutFile : out.file();
  auto written = crypt::SealStream(reader, blockSize, settings.Seal,
                                   [&sink](ByteView b) { return sink.Write(b); });
  if (!written) return Fail(written.error());
  fileBlock->reset();
  spool.drop();
  if (toStdout) {
    if (auto st = stdoutFile.Close(); !st) return Fail(st.error());
  } else if (auto kind = out.commit(force); !kind) {
    return Fail(kind.error());
  }
  return SealedFile{size, static_cast<int64_t>(*written)};
}

namespace {

// The passphrase or the identity a container's header asks for.
struct OpenKeys {
  std::optional<crypt::PrivateIdentity> id;
  SecureString pass;

  sealing::OpenKey key() const { return {AsBytes(pass.str()), id ? &*id : nullptr}; }
};

Status resolveOpenKeys(Env& env, const crypt::Header& h, const OpenRequest& req, OpenKeys& k) {
  if (h.Mode == crypt::ModeHybrid) {
    auto r = resolveIdentity(env, req.identity, req.identityPassphrase);
    if (!r) return Fail(r.error());
    k.id = std::move(*r);
    return {};
  }
  PassphraseSource none;
  const PassphraseSource& src = req.passphrase != nullptr ? *req.passphrase : none;
  auto p = src.resolveInteractive(env, "Passphrase: ");
  if (!p) return Fail(p.error());
  k.pass = std::move(*p);
  return {};
}

// The command line's words for what the signer check finds; -from names the expected signer.
Status checkSigner(const std::string& expected, bool requireSignature,
                   const std::optional<crypt::PublicIdentity>& signer) {
  std::optional<crypt::PublicIdentity> want;
  if (!expected.empty()) {
    auto w = resolveRecipient(expected);
    if (!w) return Fail(Wrapf(w.error(), "-from: {}"));
    want = std::move(*w);
  }
  switch (sealing::CheckSigner(signer, want, requireSignature)) {
    case sealing::SignerCheck::Ok:
      return {};
    case sealing::SignerCheck::NotSignedButExpected:
      return Fail(
          Wrapf(crypt::ErrSignerMismatch, "{}: -from was given but this container is not signed"));
    case sealing::SignerCheck::SignedByAnother:
      return Fail(crypt::ErrSignerMismatch);
    case sealing::SignerCheck::NotSignedButRequired:
      return Fail(Errorf("this container is not signed, and -require-signature was given"));
  }
  return {};
}

}  // namespace

Result<OpenedFile> openSealedFile(Env& env, const std::string& containerPath,
                                  const OpenRequest& req, const std::string& outPath, bool force) {
  const bool fromStdin = containerPath == kStdStream;
  const std::string shown = fromStdin ? "standard input" : containerPath;
  if (!fromStdin) {
    auto info = platform::Stat(containerPath);
    if (!info) return Fail(info.error());
    if (info->Kind == platform::FileKind::Directory) {
      return Fail(Errorf("{} is a directory", containerPath));
    }
  }
  auto in = fromStdin ? platform::File::StandardInput() : platform::File::OpenRead(containerPath);
  if (!in) return Fail(in.error());
  // The header decides what to ask for; its bytes are read again by the opening below, so a
  // pipe or a FIFO is handed over as one stream: what was read first goes first.
  Bytes head(crypt::kHybridHeaderSize);
  auto got = ReadFull([&](std::span<uint8_t> b) { return in->Read(b); }, head);
  if (!got) return Fail(got.error());
  head.resize(*got);
  auto header = crypt::ParseHeader(head);
  if (!header) {
    if (head.size() >= sizeof crypt::kMagic &&
        std::memcmp(head.data(), crypt::kMagic, sizeof crypt::kMagic) == 0) {
      return Fail(header.error());
    }
    if (looksLikeVideo(head)) {
      env.Advice = fmt::format(
          "It is a video: 'ferroglyph decode -in {}' recovers the file it "
          "carries.",
          fromStdin ? std::string("VIDEO") : containerPath);
    }
    return Fail(Wrapf(header.error(), "{1} is not a ferroglyph container ({0})", shown));
  }
  const crypt::Mode mode = header->Header.Mode;
  OpenKeys k;
  if (auto st = resolveOpenKeys(env, header->Header, req, k); !st) return Fail(st.error());

  size_t headAt = 0;
  crypt::ReadFn reader = [&](std::span<uint8_t> buf) -> Result<size_t> {
    if (headAt < head.size()) {
      const size_t n = std::min(buf.size(), head.size() - headAt);
      std::memcpy(buf.data(), head.data() + headAt, n);
      headAt += n;
      return n;
    }
    return in->Read(buf);
  };
  // Standard output takes an unsigned payload as it authenticates; a payload with a signature
  // to check, or a signer to compare, waits in a temporary file until it passes.
  const bool toStdout = outPath == kStdStream;
  const bool mustCheckFirst = !req.from.empty() || req.requireSignature;
  platform::File stdoutFile;
  std::string target;
  PendingFile out;
  std::unique_ptr<container::BlockReader> block;
  const sealing::OpenKey key = k.key();
  block = std::make_unique<container::BlockReader>(
      key.RecipientFingerprint(),
      [&](const container::Metadata& m) -> Status {
        if (toStdout && !block->Signed() && !mustCheckFirst) {
          target = outPath;
          auto f = platform::File::StandardOutput();
          if (!f) return Fail(f.error());
          stdoutFile = std::move(*f);
          return {};
        }
        target = outPath.empty() ? m.Name : outPath;
        return out.create(target);
      },
      [&](ByteView b) { return stdoutFile.IsOpen() ? stdoutFile.Write(b) : out.file().Write(b); },
      [&]() -> Result<crypt::ReadFn> {
        auto f = platform::File::OpenRead(out.path());
        if (!f) return Fail(f.error());
        auto file = std::make_shared<platform::File>(std::move(*f));
        return crypt::ReadFn([file](std::span<uint8_t> b) { return file->Read(b); });
      },
      // What a signed block keeps aside lies where the output's temporary file will.
      besideTarget(outPath.empty() ? "payload" : outPath));
  auto opened = crypt::OpenStream(reader, key.Passphrase, key.Identity,
                                  [&](ByteView b) { return block->Write(b); });
  zero(k.pass);
  if (!opened) {
    adviseOpenFailure(env, opened.error(), mode);
    return Fail(opened.error());
  }
  auto payload = block->Finish();
  if (!payload) return Fail(payload.error());
  if (auto r = checkSigner(req.from, req.requireSignature, payload->Signer); !r) {
    return Fail(r.error());
  }
  if (stdoutFile.IsOpen()) {
    if (auto st = stdoutFile.Close(); !st) return Fail(st.error());
    return OpenedFile{std::move(*payload), target};
  }
  auto kind = out.commit(force);
  if (!kind) return Fail(kind.error());
  // A device or a pipe written through keeps its own times.
  if (payload->ModTime != container::ZeroTime && *kind != platform::WriteKind::WriteThrough) {
    (void)setFileTimes(target, payload->ModTime.time_since_epoch().count(), 0);
  }
  return OpenedFile{std::move(*payload), target};
}

void reportSigner(Env& env, const container::Payload& p) {
  if (p.Signer) {
    *env.Stdout << fmt::format("  Signature verified, signed by {}\n", p.Signer->Short());
  } else {
    *env.Stdout << "  Not signed: nothing here proves who produced this container.\n";
  }
}

void reportVideoCost(Env& env, int64_t inputLength, int64_t sealedLength) {
  *env.Stdout << "\nVideo cost, if encoded:\n";
  for (const auto& p : profile::All()) {
    auto c = p.Estimate(inputLength, sealedLength);
    *env.Stdout << fmt::format("  {:<8} {} frames, {} at {}x{}\n", p.Name, c.Frames,
                               humanDuration(c.Seconds), p.Width, p.Height);
  }
}

Status refuseTerminal(const std::string& out, std::string_view what) {
  if (out == kStdStream) {
    if (!platform::StdoutIsConsole()) return {};
    return Fail(Misuse(fmt::format(
        "standard output is a terminal, and {} is binary: send it to a file or a pipe (> name), "
        "or give -out NAME",
        what)));
  }
  auto info = platform::Stat(out);
  if (info && info->Kind == platform::FileKind::CharDevice && platform::IsConsolePath(out)) {
    return Fail(Misuse(
        fmt::format("{} is a terminal, and {} is binary: give -out a file name", out, what)));
  }
  return {};
}

void reportsAsideFrom(Env& env, const std::string& out) {
  if (out == kStdStream) env.Stdout = env.Stderr;
}

void adviseExisting(Env& env, const Error& e) {
  if (!e.Is(platform::ErrExists)) return;
  env.Advice =
      "The file in the way may be the original: -out NAME writes the recovered one elsewhere, "
      "-force replaces it.";
}

}  // namespace ferroglyph::cli
