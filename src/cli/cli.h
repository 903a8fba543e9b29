// The front door: the command table, the dispatcher, the usage text and the per-command flag set.
#pragma once

#include <string>
#include <vector>

#include "cli/env.h"
#include "cli/flags.h"
#include "profile/profile.h"

namespace ferroglyph::cli {

inline constexpr const char* Version = "0.7.0";

struct Command {
  const char* Name;
  const char* Help;
  Status (*Run)(Env&, const std::vector<std::string>&);
};

// The twelve commands, in the order of the usage listing and of the lookup.
const std::vector<Command>& Commands();

// Runs one command line (without the program name); returns the exit status 0, 1 or 2.
int Run(Env& env, const std::vector<std::string>& args);

// Runs a handler; on error writes "ferroglyph: <error>" and returns 1.
int runOrFail(Env& env, Status (*handler)(Env&, const std::vector<std::string>&),
              const std::vector<std::string>& args);

void usage(std::ostream& w);
void pauseBeforeClosing(Env& env);

// A flag set named after the command whose usage action writes
// "Usage: ferroglyph <name> <synopsis>", a blank line and the flag list to Stderr.
FlagSet newFlagSet(Env& env, const std::string& name, const std::string& synopsis);

// The profile names, sorted, joined with ", ".
std::string profileList();

Status runEncode(Env&, const std::vector<std::string>&);
Status runDecode(Env&, const std::vector<std::string>&);
Status runKeygen(Env&, const std::vector<std::string>&);
Status runIdentity(Env&, const std::vector<std::string>&);
Status runSeal(Env&, const std::vector<std::string>&);
Status runOpen(Env&, const std::vector<std::string>&);
Status runEstimate(Env&, const std::vector<std::string>&);

// What a profile carries: "<bytes> per frame, <bytes>/s", or for a held profile "<bytes> per
// picture, held for <n> frames: <bytes>/s".
std::string throughputText(const profile::Profile& p);
Status runSimulate(Env&, const std::vector<std::string>&);
Status runGUI(Env&, const std::vector<std::string>&);
Status runShell(Env&, const std::vector<std::string>&);
Status runProfiles(Env&, const std::vector<std::string>&);
Status runVersion(Env&, const std::vector<std::string>&);

}  // namespace ferroglyph::cli
