// The command-line flag parser: one or two dashes, "=value" or the next argument, booleans set
// by naming them, parsing stops at the first non-flag or after "--". Each command builds its own
// set; -h and -help (unless defined) print the usage and fail with ErrHelp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferroglyph::cli {

// The distinguished help condition: the usage was shown because -h or -help was asked for.
extern const Error ErrHelp;

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

  // Each definer returns the address of the value, owned by the set.
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);
  int64_t* Int(const std::string& name, int64_t def, const std::string& help);
  uint64_t* Uint(const std::string& name, uint64_t def, const std::string& help);
  double* Float(const std::string& name, double def, const std::string& help);
  // Binds a text flag to the caller's storage, which must outlive the set.
  void StringVar(std::string* p, const std::string& name, const std::string& def,
                 const std::string& help);

  // Parses args; on failure writes the message and the usage to the output. Returns ErrHelp
  // (the kind itself) for -h/-help.
  Status Parse(const std::vector<std::string>& args);

  // What is left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool WasSet(const std::string& name) const;

  // The usage action: by default writes the flag list. Commands replace it to print their
  // usage line first.
  void SetUsage(std::function<void(const FlagSet&)> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // Writes one entry per flag, in name order.
  void PrintDefaults() const;

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return *out_; }

 private:
  enum class Kind { String, Bool, Int, Uint, Float };
  struct Flag {
    std::string name, help, defText;
    Kind kind;
    std::shared_ptr<void> value;
  };
  Flag& define(const std::string& name, Kind kind, std::shared_ptr<void> value,
               std::string help, std::string defText);
  Error fail(std::string message) const;
  static Result<bool> setValue(Flag& f, const std::string& text);
  Result<bool> parseOne(std::vector<std::string>& rest);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> args_;
  std::function<void(const FlagSet&)> usage_;
};

}  // namespace ferroglyph::cli
