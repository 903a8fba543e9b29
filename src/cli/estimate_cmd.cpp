// The estimate command: what a file costs once sealed, and as a video under each profile.
#include "base/format.h"
#include "cli/cli.h"
#include "cli/fileio.h"
#include "cli/seal_ops.h"
#include "container/file_block.h"
#include "crypt/stream.h"
#include "profile/profile.h"

namespace ferroglyph::cli {

std::string throughputText(const profile::Profile& p) {
  const std::string perSecond = humanBytes(static_cast<int64_t>(p.BytesPerSecond()));
  if (p.Hold <= 1)
    return fmt::format("{} per frame, {}/s", humanBytes(p.PayloadBytesPerFrame()), perSecond);
  return fmt::format("{} per picture, held for {} frames: {}/s",
                     humanBytes(p.PayloadBytesPerFrame()), p.Hold, perSecond);
}

Status runEstimate(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "estimate", "-in FILE [-profile NAME]");
  auto* in = fs.String("in", "", "file to measure (required)");
  auto* prof = fs.String("profile", "", "report only this profile instead of all of them");
  auto* noCompress = fs.Bool("no-compress", false, "assume compression is skipped");
  fs.RequiredOperand("in");
  if (auto r = fs.Parse(args); !r) return r;
  container::PackOptions pack;
  pack.Name = baseName(*in);
  pack.Compression = *noCompress ? container::CompressionNone : container::CompressionGzip;
  auto info = platform::Stat(*in);
  if (!info) return Fail(info.error());
  if (info->Kind == platform::FileKind::Directory) return Fail(Errorf("{} is a directory", *in));
  int64_t inputLength = 0;
  int64_t p = 0;
  if (info->Kind == platform::FileKind::Regular) {
    // Compressed as seal compresses it, counting the bytes instead of keeping them: the size
    // is the one sealing gives, at constant memory.
    if (info->Size > kFormatCeiling) return Fail(aboveFormatCeiling(*in, info->Size));
    auto size = container::PackedFileSize(*in, static_cast<uint64_t>(info->Size), pack);
    if (!size) return Fail(size.error());
    inputLength = info->Size;
    p = static_cast<int64_t>(*size);
  } else {
    // A pipe or a device has no length to go by: it is read whole.
    auto body = readInput(*in);
    if (!body) return Fail(body.error());
    auto packed = container::PackWith(*body, pack);
    if (!packed) return Fail(packed.error());
    inputLength = static_cast<int64_t>(body->size());
    p = static_cast<int64_t>(packed->size());
  }
  // Estimate takes no recipient: the container it prices is a passphrase one.
  const auto sealedSize =
      static_cast<int64_t>(crypt::SealedSize(crypt::ModePassphrase, static_cast<uint64_t>(p)));
  auto named = profile::NamedOrAll(*prof);
  if (!named) return Fail(named.error());
  std::vector<profile::Profile> profiles = std::move(*named);
  auto& w = *env.Stdout;
  w << fmt::format("{}: {} on disk, {} after packing and sealing\n\n", *in, humanBytes(inputLength),
                   humanBytes(sealedSize));
  for (const auto& pr : profiles) {
    auto c = pr.Estimate(inputLength, sealedSize);
    w << fmt::format("  {:<8} {}x{}, {} px cells, {} levels, {:.0f}% parity\n", pr.Name, pr.Width,
                     pr.Height, pr.CellSize, pr.Levels, pr.Redundancy() * 100);
    w << fmt::format("           {}\n", throughputText(pr));
    w << fmt::format("           {} frames, {} of video at {} fps\n", c.Frames,
                     humanDuration(c.Seconds), pr.FPS);
    w << fmt::format("           measured: {} ({})\n\n", profile::String(pr.Evidence),
                     pr.EvidenceNote);
  }
  return {};
}

}  // namespace ferroglyph::cli
