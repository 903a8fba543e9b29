// Where a passphrase comes from: a file (or standard input for "-"), an environment variable,
// or the console with echo off; and the Argon2id cost flags of the sealing commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/secure.h"
#include "cli/env.h"
#include "cli/flags.h"

namespace ferroglyph::cli {

extern const Error ErrNoPassphrase;        // "no passphrase supplied"
extern const Error ErrPassphraseTooShort;  // "passphrase too short"

inline constexpr size_t kStdinPassphraseLimit = 1048576;

// True when the process's standard input is a console.
bool stdinIsConsole();

// The terminal reader's refusal when standard input is not a console; the source that asked
// adds which of its flags to use instead.
extern const Error ErrNotTerminal;  // "standard input is not a terminal"

struct PassphraseSource {
  std::string file;      // value of the source's file flag
  std::string env;       // value of the source's environment flag
  bool confirm = false;  // sealing: minimum length and confirmation
  // The flags' common prefix, which messages name: "passphrase" or "identity-passphrase".
  std::string prefix = "passphrase";

  // Defines -<prefix>-file and -<prefix>-env on fs, bound to this source (which must outlive
  // the parse).
  void registerAs(FlagSet& fs, const std::string& prefix, const std::string& word);
  Result<SecureString> resolve(Env& env, const std::string& prompt) const;
  Result<SecureString> accept(SecureString p) const;
  Result<SecureString> resolveInteractive(Env& env, const std::string& prompt) const;
  bool readsStdin() const { return file == "-"; }
  // Whether one of the source's flags was given, and the name of that flag ("passphrase-env").
  bool given() const { return !file.empty() || !env.empty(); }
  std::string flagGiven() const { return prefix + (file.empty() ? "-env" : "-file"); }
};

// All of standard input, at most 1 MiB.
Result<SecureString> readAll(std::istream* in);

// The terminal reader installed as Env.ReadPassphrase.
Result<SecureString> readPassphraseFromTerminal(const std::string& prompt);

template <class T>
Result<T> narrow(const std::string& name, uint64_t v, uint64_t max) {
  if (v > max) return Fail(Errorf("-{} is {}, the maximum is {}", name, v, max));
  return static_cast<T>(v);
}

struct KdfCost {
  uint32_t Time = 0;
  uint32_t Memory = 0;
  uint8_t Lanes = 0;
};
Result<KdfCost> kdfFromFlags(uint64_t time, uint64_t memory, uint64_t lanes);

// The three Argon2id cost flags; `suffix` is appended to each help text.
struct KdfFlags {
  uint64_t* time;
  uint64_t* memory;
  uint64_t* lanes;
  Result<KdfCost> get() const { return kdfFromFlags(*time, *memory, *lanes); }
};
KdfFlags registerKdfFlags(FlagSet& fs, const std::string& suffix);

// Two sources cannot both read the one standard input.
Status refuseTwoStdinSources(const PassphraseSource& a, const PassphraseSource& b);

}  // namespace ferroglyph::cli
