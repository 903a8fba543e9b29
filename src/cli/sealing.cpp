// seal, open and estimate, and the sealing and opening operations they share with the video
// commands.
#include "cli/sealing.h"

#include "base/format.h"
#include "cli/cli.h"
#include "cli/fileio.h"
#include "cli/identity_cmds.h"
#include "crypt/header.h"
#include "crypt/stream.h"
#include "profile/profile.h"

namespace ferroglyph::cli {

// Works wholly in memory: reads the input, settles the key, packs the block, then encrypts it, and
// leaves writing the container to the caller. The key comes before packing because the block
// itself records the recipient's fingerprint.
Result<Sealed> sealFile(Env& env, const sealRequest& req) {
  auto input = readInputWithInfo(req.input);
  if (!input) return Fail(input.error());
  Bytes* body = &input->Body;
  // What was read counts, not what the entry claims: a pipe or a FIFO reports no size.
  const auto inputLength = static_cast<int64_t>(body->size());
  container::PackOptions pack;
  pack.Name = baseName(req.input);
  pack.ModTime = container::Time(std::chrono::seconds(input->Info.ModSeconds));
  pack.Compression = req.noCompress ? container::CompressionNone : container::CompressionGzip;

  std::string recipientText = req.recipient;
  bool fromSelf = false;
  // An explicit recipient wins over toSelf. A missing machine identity is no error: recipientText
  // stays empty after the notice, and that alone selects the passphrase branch below.
  if (recipientText.empty() && req.toSelf) {
    auto pub = cheminPublicDeLaMachine();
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

  crypt::SealOptions opts;
  // Declared outside the branch because opts.Recipient points into it until crypt::Seal has run.
  std::optional<crypt::PublicIdentity> recipient;
  if (!recipientText.empty()) {
    auto r = resolveRecipient(recipientText);
    if (!r) return Fail(r.error());
    recipient = std::move(*r);
    opts.Recipient = &*recipient;
    // Stored inside the encrypted block as well; openSealed hands the opening identity's
    // fingerprint to container::Open as the counterpart.
    pack.RecipientFingerprint = recipient->Fingerprint();
    if (fromSelf) {
      *env.Stdout << fmt::format(
          "Sealed for this machine's identity ({}). Only somebody holding it can open this, and "
          "that includes you: keep it.\n",
          recipient->Short());
    }
  } else {
    // An empty source takes the place of a null pointer, so the interactive resolution below has
    // an object to work on either way.
    passphraseSource none;
    const passphraseSource& src = req.passphrase != nullptr ? *req.passphrase : none;
    auto pass = src.resolveInteractif(env, "Passphrase: ");
    if (!pass) return Fail(pass.error());
    // opts must take the bytes before pass is zeroed; swapping these two steps would seal under
    // wiped data.
    opts.Passphrase = SecureBytes(AsBytes(pass->str()));
    zero(*pass);
    // Key derivation costs matter only with a passphrase, so in recipient mode these fields keep
    // their defaults.
    opts.ArgonTime = req.kdf.Time;
    opts.ArgonMemory = req.kdf.Memory;
    opts.ArgonLanes = req.kdf.Lanes;
  }
  opts.ChunkSize = req.chunkSize;

  // Like recipient, this must live as long as the options that point to it: pack.Signer is read by
  // PackWith. An empty req.signer leaves it null and the block unsigned.
  std::optional<crypt::PrivateIdentity> signer;
  if (!req.signer.empty()) {
    auto s = resolveIdentity(env, req.signer, req.identityPassphrase);
    if (!s) return Fail(s.error());
    signer = std::move(*s);
    pack.Signer = &*signer;
  }
  auto block = container::PackWith(*body, pack);
  if (!block) return Fail(block.error());
  // The block now holds the content, so the input's buffer is given up before sealing allocates
  // the container; otherwise three copies of a large file could be in memory at once. inputLength
  // was taken earlier because the size is zero from here on.
  body->clear();
  body->shrink_to_fit();
  auto sealed = crypt::Seal(*block, opts);
  // Wiped before the result is checked, so a failed seal clears the plaintext block too.
  Wipe(*block);
  if (!sealed) return Fail(sealed.error());
  return Sealed{std::move(*sealed), inputLength};
}

// Undoes sealFile in memory. The header is parsed first because its mode decides whether an
// identity or a passphrase is needed, so only that one is asked for. The payload is returned only
// after decryption, unpacking and the signer check have all succeeded.
Result<container::Payload> openSealed(Env& env, ByteView sealed, const openRequest& req) {
  auto header = crypt::ParseHeader(sealed);
  if (!header) return Fail(header.error());
  // Replaced only in hybrid mode; with a passphrase there is no recipient, and container::Open
  // gets the initial value.
  crypt::Digest fingerprint{};
  std::optional<crypt::PrivateIdentity> id;
  SecureString pass;
  if (header->Header.Mode == crypt::ModeHybrid) {
    auto r = resolveIdentity(env, req.identity, req.identityPassphrase);
    if (!r) return Fail(r.error());
    id = std::move(*r);
    fingerprint = id->Public.Fingerprint();
  } else {
    passphraseSource none;
    const passphraseSource& src = req.passphrase != nullptr ? *req.passphrase : none;
    auto p = src.resolveInteractif(env, "Passphrase: ");
    if (!p) return Fail(p.error());
    pass = std::move(*p);
  }
  // One of the two keys is always unset: pass is empty in hybrid mode, and the identity pointer is
  // null in passphrase mode.
  auto plain = crypt::Open(sealed, AsBytes(pass.str()), id ? &*id : nullptr);
  // Both this and the wipe of plain below come before their error checks, so the failure paths
  // clear the secrets as well.
  zero(pass);
  if (!plain) return Fail(plain.error());
  auto payload = container::Open(*plain, fingerprint);
  Wipe(*plain);
  if (!payload) return Fail(payload.error());
  if (auto r = checkSigner(req.from, req.requireSignature, payload->Signer); !r) {
    // The content decrypted correctly but its signer was refused, so it is cleared rather than
    // left in freed memory.
    Wipe(payload->Body);
    return Fail(r.error());
  }
  return payload;
}

// With -from, the signer must exist and its bytes must equal the expected identity's; a match
// returns at once, since it also satisfies -require-signature. Without -from, any signer will do,
// and its absence matters only when requireSignature is set.
Status checkSigner(const std::string& expected, bool requireSignature,
                   const std::optional<crypt::PublicIdentity>& signer) {
  if (!expected.empty()) {
    auto want = resolveRecipient(expected);
    if (!want) return Fail(Wrapf(want.error(), "-from: {}"));
    if (!signer) {
      return Fail(Wrapf(crypt::ErrSignerMismatch, "{}: -from was given but this container is not signed"));
    }
    if (signer->Bytes() == want->Bytes()) return {};
    return Fail(crypt::ErrSignerMismatch);
  }
  if (requireSignature && !signer) {
    return Fail(Errorf("this container is not signed, and -require-signature was given"));
  }
  return {};
}

// Checks nothing itself: the wording relies on p having come through openSealed.
void reportSigner(Env& env, const container::Payload& p) {
  if (p.Signer) {
    *env.Stdout << fmt::format("  Signature verified, signed by {}\n", p.Signer->Short());
  } else {
    *env.Stdout << "  Not signed: nothing here proves who produced this container.\n";
  }
}

// Each profile's estimate takes both lengths, the original input's and the sealed container's, so
// callers must not swap them.
void reportVideoCost(Env& env, int64_t inputLength, int64_t sealedLength) {
  *env.Stdout << "\nVideo cost, if encoded:\n";
  for (const auto& p : profile::All()) {
    auto c = p.Estimate(inputLength, sealedLength);
    *env.Stdout << fmt::format("  {:<8} {} frames, {} at {}x{}\n", p.Name, c.Frames,
                               humanDuration(c.Seconds), p.Width, p.Height);
  }
}

// The times are set after the write, since writing would change them again. Failing to set them is
// ignored: the content is already in place.
Status writeRecovered(const std::string& path, const container::Payload& p, bool force) {
  auto kind = writeOutput(path, p.Body, force);
  if (!kind) return Fail(kind.error());
  // A device or a pipe written through keeps its own times.
  if (p.ModTime != container::ZeroTime && *kind != platform::WriteKind::WriteThrough) {
    (void)setFileTimes(path, p.ModTime.time_since_epoch().count(), 0);
  }
  return {};
}

void sealFlags::registerOn(FlagSet& fs) {
  to = fs.String("to", "",
                 "recipient public identity, or a file containing one; omit to seal with a "
                 "passphrase");
  noCompress = fs.Bool("no-compress", false, "skip compression (use for already-compressed input)");
  sign = fs.String("sign", "",
                   "sign the container with this private identity, or a file containing one");
  force = fs.Bool("force", false, "overwrite the output file if it already exists");
  kdf = registerKdfFlags(fs, " (passphrase mode)");
  // Only the sealing side sets this: when opening, a wrong passphrase simply fails and can be
  // tried again.
  pass.confirm = true;
  pass.registerAs(fs, "passphrase", "the passphrase");
  idPass.registerAs(fs, "identity-passphrase", "the passphrase protecting the identity file");
}

// Call only after the flag set is parsed. The result points at pass and idPass in this record, so
// the record must stay in place while the request is used.
Result<sealRequest> sealFlags::request(const std::string& in, uint32_t chunkSize,
                                       bool toSelf) const {
  auto cost = kdf.get();
  if (!cost) return Fail(cost.error());
  if (auto r = refuseTwoStdinSources(pass, idPass); !r) return Fail(r.error());
  return sealRequest{in, &pass, *to, *sign, *noCompress, chunkSize, *cost, toSelf, &idPass};
}

void openFlags::registerOn(FlagSet& fs) {
  identity = fs.String("identity", "", "private identity, or a file containing one");
  from = fs.String("from", "", "require that the container be signed by this public identity");
  requireSignature =
      fs.Bool("require-signature", false, "refuse a container that carries no signature");
  force = fs.Bool("force", false, "overwrite the output file if it already exists");
  pass.registerAs(fs, "passphrase", "the passphrase");
  idPass.registerAs(fs, "identity-passphrase", "the passphrase protecting the identity file");
}

Result<openRequest> openFlags::request() const {
  if (auto r = refuseTwoStdinSources(pass, idPass); !r) return Fail(r.error());
  return openRequest{&pass, *identity, &idPass, *from, *requireSignature};
}

// Flags, chunk size and key options are checked before sealFile reads the input, so a usage
// mistake costs no work.
Status runSeal(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "seal", "-in FILE [-out FILE] [-to IDENTITY | passphrase flags]");
  auto* in = fs.String("in", "", "file to encrypt (required)");
  auto* out =
      fs.String("out", "", "container to write (default: the input name with .fgly appended)");
  auto* toSelf = fs.Bool("to-self", false,
                         "seal for this machine's own identity, falling back to a passphrase if "
                         "there is none");
  auto* chunk = fs.Uint("chunk-size", 65536, "plaintext bytes per encrypted chunk");
  sealFlags sf;
  sf.registerOn(fs);
  if (auto r = fs.Parse(args); !r) return r;
  if (in->empty()) {
    fs.Usage();
    return Fail(Errorf("-in is required"));
  }
  // The flag is parsed as a wider number; a plain cast would turn 4294967296 into 0, so the range
  // is checked against the largest uint32_t.
  auto chunkSize = narrow<uint32_t>("chunk-size", *chunk, 4294967295u);
  if (!chunkSize) return Fail(chunkSize.error());
  auto req = sf.request(*in, *chunkSize, *toSelf);
  if (!req) return Fail(req.error());
  auto sealed = sealFile(env, *req);
  if (!sealed) return Fail(sealed.error());
  // The suffix goes on the whole input path, so docs/a.txt becomes docs/a.txt.fgly, beside the
  // original.
  std::string target = out->empty() ? *in + ".fgly" : *out;
  // force is first consulted here, after sealing, so a refusal to overwrite comes once the work is
  // done.
  if (auto r = writeOutput(target, sealed->Container, *sf.force); !r) return Fail(r.error());
  int64_t sealedLen = static_cast<int64_t>(sealed->Container.size());
  *env.Stdout << fmt::format("Sealed {} ({}) into {} ({}).\n", *in,
                             humanBytes(sealed->InputLength), target, humanBytes(sealedLen));
  reportVideoCost(env, sealed->InputLength, sealedLen);
  return {};
}

// The default output name is stored inside the encrypted block, so the target is settled only
// after openSealed succeeds. Nothing is written before that.
Status runOpen(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "open", "-in FILE [-out FILE] [-identity FILE | passphrase flags]");
  auto* in = fs.String("in", "", "container to decrypt (required)");
  auto* out =
      fs.String("out", "", "file to write (default: the name stored inside the container)");
  openFlags of;
  of.registerOn(fs);
  if (auto r = fs.Parse(args); !r) return r;
  if (in->empty()) {
    fs.Usage();
    return Fail(Errorf("-in is required"));
  }
  auto req = of.request();
  if (!req) return Fail(req.error());
  auto sealed = readInput(*in);
  if (!sealed) return Fail(sealed.error());
  auto payload = openSealed(env, *sealed, *req);
  if (!payload) return Fail(payload.error());
  std::string target = out->empty() ? payload->Name : *out;
  auto written = writeRecovered(target, *payload, *of.force);
  // Wiped before the write's result is looked at, so a failed write clears the recovered content
  // too.
  Wipe(payload->Body);
  if (!written) return written;
  *env.Stdout << fmt::format("Recovered {} ({}) from {}.\n", target,
                             humanBytes(static_cast<int64_t>(payload->Body.size())), *in);
  reportSigner(env, *payload);
  return {};
}

// Packs the input for real, since its compressed size cannot be predicted, but computes the sealed
// size instead of encrypting. No key or passphrase is needed and no file is written.
Status runEstimate(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "estimate", "-in FILE [-profile NAME]");
  auto* in = fs.String("in", "", "file to measure (required)");
  auto* prof = fs.String("profile", "", "report only this profile instead of all of them");
  auto* noCompress = fs.Bool("no-compress", false, "assume compression is skipped");
  if (auto r = fs.Parse(args); !r) return r;
  if (in->empty()) {
    fs.Usage();
    return Fail(Errorf("-in is required"));
  }
  auto body = readInput(*in);
  if (!body) return Fail(body.error());
  container::PackOptions pack;
  pack.Name = baseName(*in);
  pack.Compression = *noCompress ? container::CompressionNone : container::CompressionGzip;
  auto packed = container::PackWith(*body, pack);
  if (!packed) return Fail(packed.error());
  int64_t p = static_cast<int64_t>(packed->size());
  // Rounds up to whole chunks of 65536 bytes, the default of seal's -chunk-size, with at least
  // one. A packed size of 65536 gives 1 chunk and 65537 gives 2.
  int64_t chunks = std::max<int64_t>(1, (p + 65535) / 65536);
  // Continuing the example, 65537 packed bytes in 2 chunks come to 65537 + 40 + 56 = 65633. The
  // formula must follow the container format if its overhead changes.
  int64_t sealedSize = p + 20 * chunks + 56;
  std::vector<profile::Profile> profiles;
  // A named profile narrows the report to one entry, and a failed lookup ends the command before
  // anything is printed.
  if (!prof->empty()) {
    auto one = profile::Lookup(*prof);
    if (!one) return Fail(one.error());
    profiles.push_back(*one);
  } else {
    profiles = profile::All();
  }
  int64_t inputLength = static_cast<int64_t>(body->size());
  auto& w = *env.Stdout;
  w << fmt::format("{}: {} on disk, {} after packing and sealing\n\n", *in, humanBytes(inputLength),
                   humanBytes(sealedSize));
  for (const auto& pr : profiles) {
    auto c = pr.Estimate(inputLength, sealedSize);
    // Redundancy is a fraction, so 0.25 is shown as 25%.
    w << fmt::format("  {:<8} {}x{}, {} px cells, {} levels, {:.0f}% parity\n", pr.Name, pr.Width,
                     pr.Height, pr.CellSize, pr.Levels, pr.Redundancy() * 100);
    w << fmt::format("           {} per frame, {}/s\n", humanBytes(pr.PayloadBytesPerFrame()),
                     humanBytes(static_cast<int64_t>(c.BytesPerSecond)));
    w << fmt::format("           {} frames, {} of video at {} fps\n", c.Frames,
                     humanDuration(c.Seconds), pr.FPS);
    w << fmt::format("           measured: {} ({})\n\n", profile::String(pr.Evidence),
                     pr.EvidenceNote);
  }
  return {};
}

}  // namespace ferroglyph::cli
