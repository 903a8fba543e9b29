/*
 * Drives the command-line parser with whole argument lists and compares the values, leftover
 * arguments, error texts and usage output exactly. A flag set is filled with flags first, then
 * told which non-flag arguments it takes, then parsed; the pointers it handed out at registration
 * show the results. Failures fall into groups a caller can tell apart: a request for help, misuse
 * of non-flag arguments, and other errors, which come with the usage text.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ferroglyph::cli {
namespace {

// What one parse left behind, copied out so that it can be checked after the FlagSet is gone.
struct Parsed {
  std::string out;
  Status status;
  std::string in;
  bool force = false;
  uint64_t n = 0;
  std::vector<std::string> rest;
};

// Builds a fresh flag set for each call, so no value or output carries over from one case to the
// next.
Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out;
  FlagSet fs("seal", out);
  fs.SetUsage([](const FlagSet& f) { f.Output() << "USAGE\n"; });
  auto* in = fs.String("in", "", "file to encrypt");
  auto* force = fs.Bool("force", false, "overwrite");
  auto* n = fs.Uint("chunk-size", 65536, "bytes per chunk");
  // Without this, the cases that leave arguments in rest would fail as misuse.
  fs.AllowArgs(8);
  Parsed p;
  p.status = fs.Parse(args);
  p.out = out.str();
  // The pointers are read only after Parse; before it they would show the defaults.
  p.in = *in;
  p.force = *force;
  p.n = *n;
  p.rest = fs.Args();
  return p;
}

// A string flag takes the next argument whatever it looks like, so "-in -force" sets in to
// "-force". A bool flag takes a value only after "=", so in "-force x" the x is left over. Numbers
// follow their prefix: 0x10000 is 65536, and 017 is octal, 1*8 + 7 = 15. A lone "-" is an ordinary
// argument.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string in;
    bool force;
    uint64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-in", "a.txt"}, "a.txt", false, 65536, {}},
      {{"--in=a.txt", "--force"}, "a.txt", true, 65536, {}},
      {{"-in=", "-force=false"}, "", false, 65536, {}},
      // Arguments that are not flags may stand between flags; "--" ends the flags.
      {{"-force", "x", "-in", "b"}, "b", true, 65536, {"x"}},
      {{"-force=1", "--", "-in"}, "", true, 65536, {"-in"}},
      {{"-chunk-size", "0x10000"}, "", false, 65536, {}},
      {{"-in", "-force"}, "-force", false, 65536, {}},
      {{"-", "-in", "x"}, "x", false, 65536, {"-"}},
      {{"-chunk-size", "017"}, "", false, 15, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.status) << c.args[0] << ": " << p.status.error().Message();
    EXPECT_EQ(p.in, c.in);
    EXPECT_EQ(p.force, c.force);
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.out, "");
  }
}

// 18446744073709551616 is 2^64, one more than a uint64_t holds, and so gets its own message
// instead of a parse error. A digit separator, as in 1_024, is refused.
TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-in"}, "flag needs an argument: -in"},
      {{"-chunk-size", "ten"}, "invalid value \"ten\" for flag -chunk-size: parse error"},
      {{"-chunk-size", "-1"}, "invalid value \"-1\" for flag -chunk-size: parse error"},
      {{"-chunk-size", "1_024"}, "invalid value \"1_024\" for flag -chunk-size: parse error"},
      {{"-chunk-size", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -chunk-size: value out of range"},
      {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"---in"}, "bad flag syntax: ---in"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.status) << c.args[0];
    EXPECT_EQ(p.status.error().Message(), c.message);
    // The parser itself writes the message and then the usage, so a caller that printed the error
    // again would show it twice.
    EXPECT_EQ(p.out, c.message + "\nUSAGE\n");
    EXPECT_FALSE(p.status.error().Is(ErrHelp));
  }
}

// A command that takes one argument for its -in: that argument fills -in unless -in is given;
// any other is misuse, named, and nothing of the usage is written.
TEST(FlagSet, OperandAndMisuse) {
  // The name given to the FlagSet, here seal, ends up in this hint.
  const std::string hint = " (run 'ferroglyph seal -h' for its flags)";
  struct Case {
    std::vector<std::string> args;
    std::string in;     // when parsing succeeds
    std::string error;  // empty: success
  } cases[] = {
      {{"a.txt"}, "a.txt", ""},
      {{"a.txt", "-force"}, "a.txt", ""},
      {{"-force", "a.txt"}, "a.txt", ""},
      {{"-"}, "-", ""},
      {{"--", "-x"}, "-x", ""},
      {{"-in", "a", "b"}, "", "unexpected argument \"b\"" + hint},
      {{"a", "b"}, "", "unexpected argument \"b\"" + hint},
      {{"-in", "a", "--", "-force"}, "", "unexpected argument \"-force\"" + hint},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("seal", out);
    auto* in = fs.String("in", "", "file to encrypt");
    fs.Bool("force", false, "overwrite");
    // The operand is tied to a flag by name, and that flag is registered above.
    fs.Operand("in");
    auto st = fs.Parse(c.args);
    SCOPED_TRACE(c.args.front());
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(*in, c.in);
      // The operand moves into -in and does not stay behind among the leftover arguments.
      EXPECT_TRUE(fs.Args().empty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // Misuse leaves the output empty, so reporting the error is up to the caller.
      EXPECT_TRUE(st.error().Is(ErrMisuse));
      EXPECT_EQ(out.str(), "");
    }
  }
  // A required operand: given either way it parses; missing, or given empty, the usage is shown
  // and the parse fails (not as misuse: the command line was well formed).
  for (const auto& args : std::vector<std::vector<std::string>>{{"a.txt"}, {"-in", "a.txt"}}) {
    std::ostringstream out;
    FlagSet fs("seal", out);
    auto* in = fs.String("in", "", "file to encrypt");
    fs.RequiredOperand("in");
    ASSERT_TRUE(fs.Parse(args));
    EXPECT_EQ(*in, "a.txt");
  }
  // Three ways to lack the operand: no arguments at all, an empty value, and only some other flag.
  // An empty value counts as missing even though -in was given.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-in", ""}, {"-force"}}) {
    std::ostringstream out;
    FlagSet fs("seal", out);
    fs.String("in", "", "file to encrypt");
    fs.Bool("force", false, "overwrite");
    fs.SetUsage([](const FlagSet& f) { f.Output() << "USAGE\n"; });
    fs.RequiredOperand("in");
    auto st = fs.Parse(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "-in is required");
    EXPECT_FALSE(st.error().Is(ErrMisuse));
    EXPECT_EQ(out.str(), "USAGE\n");
  }
  // Without Operand or AllowArgs no such argument is taken.
  std::ostringstream out;
  FlagSet fs("version", out);
  auto st = fs.Parse({"extra"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMisuse));
}

TEST(FlagSet, CountsRepeatedFlags) {
  std::ostringstream out;
  FlagSet fs("seal", out);
  auto* to = fs.String("to", "", "recipient");
  ASSERT_TRUE(fs.Parse({"-to", "a", "--to=b"}));
  // Both spellings, -to and --to, count towards the same flag, and the last value wins. Count is
  // how a caller notices the repetition. A name that was never registered counts as 0.
  EXPECT_EQ(fs.Count("to"), 2);
  EXPECT_EQ(*to, "b");
  EXPECT_EQ(fs.Count("in"), 0);
}

TEST(FlagSet, HelpIsDistinguished) {
  // Help comes back as a failed parse with its own kind, so a caller has to test for ErrHelp
  // before treating the failure as an error. Only the usage is written, with no message before it.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    auto p = parse({h});
    ASSERT_FALSE(p.status);
    EXPECT_TRUE(p.status.error().Is(ErrHelp)) << h;
    EXPECT_EQ(p.out, "USAGE\n");
  }
  // A command that defines -h itself gets the value instead.
  std::ostringstream out;
  FlagSet fs("x", out);
  auto* h = fs.Bool("h", false, "hours");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

// Flags are listed by name, not in the order they were registered. A default is shown only when it
// is not false, zero or empty, and a string default is quoted. A word in backquotes replaces the
// type name, as FILE does here, and further lines of the help text are indented alike. The
// one-letter bool flag keeps its text on the same line.
TEST(FlagSet, PrintDefaults) {
  std::ostringstream out;
  FlagSet fs("x", out);
  fs.Bool("v", false, "verbose");
  fs.Bool("force", true, "overwrite");
  fs.String("profile", "archive", "channel profile: archive, social");
  fs.String("in", "", "read `FILE`\nsecond line");
  fs.Uint("kdf-time", 3, "Argon2id passes");
  fs.Int("crf", 0, "quality");
  fs.Float("ratio", 0.25, "parity share");
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -crf int\n    \tquality\n"
            "  -force\n    \toverwrite (default true)\n"
            "  -in FILE\n    \tread FILE\n    \tsecond line\n"
            "  -kdf-time uint\n    \tArgon2id passes (default 3)\n"
            "  -profile string\n    \tchannel profile: archive, social (default \"archive\")\n"
            "  -ratio float\n    \tparity share (default 0.25)\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace ferroglyph::cli
