// The profiles command, and the list of profile names that other commands' help texts show.
// The other commands live beside what they use: keygen and identity in identity_cmds.cpp; seal,
// open and estimate in seal_cmd.cpp, open_cmd.cpp and estimate_cmd.cpp (over the operations of
// seal_ops.cpp); encode, decode and simulate in video_commands.cpp; gui in gui.cpp; shell in
// shell.cpp; version with the command table in cli.cpp.
#include "base/format.h"
#include "cli/cli.h"
#include "profile/profile.h"

namespace ferroglyph::cli {

std::string profileList() {
  std::string out;
  for (const auto& n : profile::Names()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

Status runProfiles(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "profiles", "");
  if (auto r = fs.Parse(args); !r) return r;
  auto& w = *env.Stdout;
  for (const auto& p : profile::All()) {
    w << fmt::format("{}\n  {}\n", p.Name, p.Summary);
    w << fmt::format("  {}x{} at {} fps, {} px cells, {} levels, {:.0f}% parity\n", p.Width,
                     p.Height, p.FPS, p.CellSize, p.Levels, p.Redundancy() * 100);
    w << fmt::format("  {}\n", throughputText(p));
    if (p.LeadIn) w << "  its first block is shown twice, the first time as a lead-in\n";
    w << fmt::format("  measured: {} ({})\n\n", profile::String(p.Evidence), p.EvidenceNote);
  }
  return {};
}

}  // namespace ferroglyph::cli
