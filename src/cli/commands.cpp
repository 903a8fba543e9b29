// The commands that need no video: profiles, and (as their subsystems arrive) keygen, identity,
// seal, open and estimate.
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
