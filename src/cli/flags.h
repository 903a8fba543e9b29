// The command-line flag parser: one or two dashes, "=value" or the next argument, booleans set
// by naming them. Arguments that are not flags may stand between flags (`seal notes.txt -to
// bob.fglypub`); after "--" every argument is one. A command accepts none of them unless it
// says so (Operand, AllowArgs): one it does not accept fails the parse as misuse. Each command
// builds its own set; -h and -help (unless defined) print the usage and fail with ErrHelp.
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
// The kind of a command line that asks for something the command cannot do (an argument it
// does not take, two choices that exclude each other): the dispatcher exits with 2 for it.
extern const Error ErrMisuse;
// An error of kind ErrMisuse with this text.
Error Misuse(std::string message);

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

  // The arguments that are not flags, in order (less the one Operand took).
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool WasSet(const std::string& name) const;
  // How many times it was given (a repeated flag keeps its last value).
  int Count(const std::string& name) const;

  // Lets one argument that is not a flag stand for the text flag `name` when that flag is not
  // given: `seal notes.txt` reads as `seal -in notes.txt`.
  void Operand(const std::string& name) { operand_ = name; }
  // As Operand, for a text flag the command cannot do without: a parse that leaves it empty
  // shows the usage and fails with "-<name> is required".
  void RequiredOperand(const std::string& name) {
    operand_ = name;
    operandRequired_ = true;
  }
  // Accepts up to n arguments that are not flags, left in Args() for the command.
  void AllowArgs(size_t n) { allowedArgs_ = n; }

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
  Status parseOne(std::vector<std::string>& rest);
  // The value of the text flag Operand named, or null when none is named or it is not text.
  std::string* operandText();

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, int> set_;
  std::vector<std::string> args_;
  std::string operand_;
  bool operandRequired_ = false;
  size_t allowedArgs_ = 0;
  std::function<void(const FlagSet&)> usage_;
};

}  // namespace ferroglyph::cli
