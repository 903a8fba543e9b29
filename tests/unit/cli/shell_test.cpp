/*
 * Runs the shell register, unregister and status commands, and the quoting helpers for desktop
 * entries, without touching the machine's own registry or files. Each registry test builds a
 * Fixture, which hands the commands a registry in memory, captured output streams and replaceable
 * system callbacks. The commands change that registry through handles, and the tests then compare
 * its ordered log, its open handles, the printed text and the number of change notices. The
 * expected list of written values is shared by the success and failure tests, so its order is part
 * of what they check.
 */
#include "cli/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>

#include "cli/flags.h"

namespace ferroglyph::cli {
namespace {

// A registry in memory that behaves like HKEY_CURRENT_USER where it matters here: key names
// ignore letter case, creating a key creates its parents, a key with subkeys cannot be
// deleted, and opening or deleting a missing key gives "not found". Every change is logged,
// and any create or set can be made to fail.
class MemoryRegistry final : public platform::Registry {
 public:
  struct Node {
    std::string path;  // as first written
    std::map<std::string, std::string> values;
  };

  // The sorted order matters: the subkeys of a key follow its path plus a backslash, which is how
  // DeleteKey finds them with one lookup.
  std::map<std::string, Node> keys;  // by lower-case path
  std::vector<std::string> log;      // "set <key> [<name>] = <data>", "delete <key>"
  std::string failCreate;            // a key whose creation fails
  std::string failSetKey, failSetName;  // a value whose setting fails
  // An entry left here after a command means a handle was leaked, so the tests expect the map to
  // be empty even after a failed register.
  std::map<Key, std::string> open;   // handles not yet closed

  // The refusal compares the whole requested path, before anything is created. A key set to fail
  // can therefore still come into being as the parent of a deeper one, which is how the file type
  // key exists before its own creation is refused.
  Result<Key> CreateKey(const std::string& path) override {
    if (lower(path) == lower(failCreate)) return Fail(Error("Access is denied"));
    size_t at = 0;
    while (true) {
      // For `A\B\C` the prefixes are `A`, `A\B` and `A\B\C`. On the last round the search gives
      // npos, which makes substr take the whole path and ends the loop.
      size_t sep = path.find('\\', at);
      std::string prefix = path.substr(0, sep);
      // An existing key keeps its values and its first spelling, so creating it again is harmless.
      keys.try_emplace(lower(prefix), Node{prefix, {}});
      if (sep == std::string::npos) break;
      at = sep + 1;
    }
    return handle(path);
  }
  // Using a handle that is closed or was never given out makes at() throw, which fails the test.
  // An injected failure returns before the value or the log changes, so the log holds successful
  // writes only. Unlike the path, the value name is compared with its letter case.
  Status SetString(Key key, const std::string& name, const std::string& value) override {
    const std::string& path = open.at(key);
    if (lower(path) == lower(failSetKey) && name == failSetName) {
      return Fail(Error("The configuration registry database is corrupt"));
    }
    keys.at(lower(path)).values[name] = value;
    log.push_back(fmt::format("set {} [{}] = {}", path, name, value));
    return {};
  }
  Result<Key> OpenKey(const std::string& path) override {
    if (!keys.contains(lower(path))) return Fail(notFound());
    return handle(path);
  }
  // A key that exists without a default value gives an error, not empty text; the status tests
  // depend on that difference.
  Result<std::string> ReadDefault(Key key) override {
    const Node& n = keys.at(lower(open.at(key)));
    auto it = n.values.find("");
    if (it == n.values.end()) return Fail(Error("The system cannot find the file specified"));
    return it->second;
  }
  // erase returns 0 for an unknown handle, so closing one twice is recorded as a failure. The
  // assertion leaves only this function, and the command under test runs on.
  void CloseKey(Key key) override { ASSERT_EQ(open.erase(key), 1u) << "closed twice: " << key; }
  Status DeleteKey(const std::string& path) override {
    const std::string k = lower(path);
    if (!keys.contains(k)) return Fail(notFound());
    // The trailing backslash keeps a sibling such as `shell2` from counting as a child of `shell`.
    // lower_bound gives the first key at or after that prefix, so if there is a child at all, this
    // is one.
    auto child = keys.lower_bound(k + "\\");
    if (child != keys.end() && child->first.starts_with(k + "\\")) {
      return Fail(Error("Access is denied"));
    }
    keys.erase(k);
    log.push_back("delete " + path);
    return {};
  }

  // Every value of every key, one line each: the registry's whole state.
  std::string Dump() const {
    std::string out;
    for (const auto& [k, n] : keys) {
      out += n.path + "\n";
      for (const auto& [name, v] : n.values) out += fmt::format("  [{}] = {}\n", name, v);
    }
    return out;
  }
  bool Has(const std::string& path) const { return keys.contains(lower(path)); }

 private:
  static std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static Error notFound() {
    // Wrapping ErrKeyNotFound lets a caller tell a missing key from the other errors of this
    // class, which carry no such kind.
    return Wrapf(platform::ErrKeyNotFound, "{}: The system cannot find the file specified");
  }
  // Numbers are never reused, so a stale handle cannot stand for a later key. Opening one key
  // twice gives two handles, and both have to be closed.
  Key handle(const std::string& path) {
    Key k = next_++;
    open[k] = path;
    return k;
  }
  Key next_ = 100;
};

// The spaces in this path make the quoting in the registered commands matter.
constexpr const char* kProgram = R"(C:\Program Files\FerroGlyph\ferroglyph.exe)";

// The environment, the system table and the callbacks hold pointers into this object, so it must
// stay where it was built: a copy would still point at the streams and registry of the first one.
struct Fixture {
  MemoryRegistry reg;
  std::ostringstream out, err;
  Env env;
  ShellSystem sys;
  std::string program = kProgram;
  // Compared letter for letter, so a test that needs another program to exist must add its exact
  // path.
  std::vector<std::string> existing = {kProgram};
  int notices = 0;

  Fixture() {
    env.Stdout = &out;
    env.Stderr = &err;
    sys.Registry = &reg;
    // The path is read when the callback runs, so a test may change `program` after construction
    // and even between two commands.
    sys.ExecutablePath = [this]() -> Result<std::string> { return program; };
    // The running directory, for a program started through a relative path.
    sys.Absolute = [](const std::string& p) -> Result<std::string> {
      // A colon in second place marks a drive path, which is returned as it is.
      // `tools\ferroglyph.exe` has none and gets the downloads directory in front.
      if (p.size() > 2 && p[1] == ':') return p;
      return std::string(R"(C:\Users\ana\Downloads\)") + p;
    };
    sys.FileExists = [this](const std::string& p) {
      return std::find(existing.begin(), existing.end(), p) != existing.end();
    };
    sys.NotifyAssociationsChanged = [this] { ++notices; };
  }
  // Empties the captured text only. The registry, its log and the notice count carry on, so a test
  // that runs two commands sees the notices of both.
  void Clear() {
    out.str("");
    err.str("");
  }
};

// The values register writes, in order, for the program at `p`.
std::vector<std::string> expectedValues(const std::string& p) {
  // The quotes keep a path with spaces together as one argument. In the icon values the index
  // follows the closing quote, as in `"C:\a b\x.exe",0`.
  const std::string q = "\"" + p + "\"";
  const std::string c = R"(Software\Classes\)";
  // Other tests address this list by position: 0 to 3 are the encrypt verb and its command, 4 to 6
  // the open verb, 7 to 9 the identity verb, 10 the type description, 11 its icon and 12 the
  // extension. Moving or adding an entry means adjusting the counts and the index used there.
  return {
      "set " + c + R"(*\shell\FerroGlyphEncrypt [] = Encrypt with FerroGlyph)",
      "set " + c + R"(*\shell\FerroGlyphEncrypt [Icon] = )" + q + ",0",
      "set " + c + R"(*\shell\FerroGlyphEncrypt [AppliesTo] = NOT System.FileName:"*.fgly")",
      "set " + c + R"(*\shell\FerroGlyphEncrypt\command [] = )" + q +
          R"( -pause seal -in "%1" -to-self)",
      "set " + c + R"(FerroGlyph.Container\shell\open [] = Decrypt with FerroGlyph)",
      "set " + c + R"(FerroGlyph.Container\shell\open [Icon] = )" + q + ",1",
      "set " + c + R"(FerroGlyph.Container\shell\open\command [] = )" + q +
          R"( -pause open -in "%1")",
      "set " + c +
          R"(Directory\Background\shell\FerroGlyphIdentity [] = Create a FerroGlyph identity here)",
      "set " + c + R"(Directory\Background\shell\FerroGlyphIdentity [Icon] = )" + q + ",0",
      "set " + c + R"(Directory\Background\shell\FerroGlyphIdentity\command [] = )" + q +
          R"( -pause keygen -out "%V\identity.fglykey")",
      "set " + c + R"(FerroGlyph.Container [] = FerroGlyph encrypted container)",
      "set " + c + R"(FerroGlyph.Container\DefaultIcon [] = )" + q + ",1",
      "set " + c + R"(.fgly [] = FerroGlyph.Container)",
  };
}

// The default program path is written out in this text, so it fits only a Fixture whose `program`
// is unchanged.
const char* const kRegisteredText =
    "Shell integration registered, pointing at:\n"
    "  C:\\Program Files\\FerroGlyph\\ferroglyph.exe\n"
    "\n  Right-click a file        Encrypt with FerroGlyph, sealed for this machine\n"
    "  Right-click a .fgly       Decrypt with FerroGlyph\n"
    "  Double-click a .fgly      decrypts it too, it is the default action\n"
    "  Right-click in a folder   creates an identity in THAT folder\n"
    "\n  Encrypting is deliberately absent from the menu of a .fgly: re-encrypting a container "
    "is the one thing nobody wants there.\n"
    "\nThat path is recorded as it stands. Move or rename this program and the\n"
    "entries stop working; run 'ferroglyph shell register' again to repair them.\n";

// Comparing the complete log catches a missing, extra or reordered write alike. The single notice
// shows that the change is announced once for the whole run, not once per value.
TEST(Shell, RegisterWritesEveryValueInOrderAndClosesEveryKey) {
  Fixture f;
  ASSERT_TRUE(shellRegister(f.env, f.sys));
  EXPECT_EQ(f.reg.log, expectedValues(kProgram));
  EXPECT_TRUE(f.reg.open.empty());
  EXPECT_EQ(f.notices, 1);
  EXPECT_EQ(f.out.str(), kRegisteredText);
  EXPECT_EQ(f.err.str(), "");
}

TEST(Shell, RegisterRecordsTheAbsolutePathOfAProgramStartedRelatively) {
  Fixture f;
  f.program = R"(tools\ferroglyph.exe)";
  ASSERT_TRUE(shellRegister(f.env, f.sys));
  EXPECT_EQ(f.reg.log, expectedValues(R"(C:\Users\ana\Downloads\tools\ferroglyph.exe)"));
  EXPECT_TRUE(f.out.str().starts_with(
      "Shell integration registered, pointing at:\n  C:\\Users\\ana\\Downloads\\tools\\"
      "ferroglyph.exe\n"));
}

TEST(Shell, RegisterTwiceLeavesOneSetWithTheLatestPath) {
  Fixture twice;
  twice.program = R"(C:\old\ferroglyph.exe)";
  ASSERT_TRUE(shellRegister(twice.env, twice.sys));
  twice.program = R"(D:\new place\ferroglyph.exe)";
  ASSERT_TRUE(shellRegister(twice.env, twice.sys));

  Fixture once;
  once.program = R"(D:\new place\ferroglyph.exe)";
  ASSERT_TRUE(shellRegister(once.env, once.sys));
  // The final states are compared because the log of the first fixture holds the writes of both
  // runs. A key or value left over from the first path would show up as a difference.
  EXPECT_EQ(twice.reg.Dump(), once.reg.Dump());
  // This looks for the bare letters, so a registered text with a word such as "folder" in it would
  // trip it too.
  EXPECT_EQ(twice.reg.Dump().find("old"), std::string::npos);
}

TEST(Shell, RegisterStopsAtTheFirstFailure) {
  // `valuesWritten` is the number of leading entries of expectedValues that reach the registry
  // before the failure.
  struct Case {
    const char* what;
    const char* failCreate;
    const char* failSetKey;
    const char* failSetName;
    const char* message;
    size_t valuesWritten;
  };
  // A refused creation of the open command leaves 6 values, entries 0 to 5, because the verb's
  // text and icon are written before its subkey is made. A refused AppliesTo leaves 2, the text
  // and the icon before it. The verb keys and their commands report "creating <key>:" in front of
  // the cause, while the cases marked unchanged pass the cause on as it is.
  const Case cases[] = {
      {"first verb key", R"(Software\Classes\*\shell\FerroGlyphEncrypt)", "", "",
       R"(creating Software\Classes\*\shell\FerroGlyphEncrypt: Access is denied)", 0},
      {"command subkey", R"(Software\Classes\FerroGlyph.Container\shell\open\command)", "", "",
       R"(creating Software\Classes\FerroGlyph.Container\shell\open\command: Access is denied)",
       6},
      {"identity verb key", R"(Software\Classes\Directory\Background\shell\FerroGlyphIdentity)",
       "", "",
       R"(creating Software\Classes\Directory\Background\shell\FerroGlyphIdentity: Access is denied)",
       7},
      {"file type, unchanged", R"(Software\Classes\FerroGlyph.Container)", "", "",
       "Access is denied", 10},
      {"extension, unchanged", R"(Software\Classes\.fgly)", "", "", "Access is denied", 12},
      {"a menu value", "", R"(Software\Classes\*\shell\FerroGlyphEncrypt)", "AppliesTo",
       "The configuration registry database is corrupt", 2},
      {"a command value", "", R"(Software\Classes\*\shell\FerroGlyphEncrypt\command)", "",
       "The configuration registry database is corrupt", 3},
      {"the icon of the type", "", R"(Software\Classes\FerroGlyph.Container\DefaultIcon)", "",
       "The configuration registry database is corrupt", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.reg.failCreate = c.failCreate;
    f.reg.failSetKey = c.failSetKey;
    f.reg.failSetName = c.failSetName;
    auto st = shellRegister(f.env, f.sys);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    std::vector<std::string> want = expectedValues(kProgram);
    want.resize(c.valuesWritten);
    EXPECT_EQ(f.reg.log, want);  // what was written before stays
    EXPECT_TRUE(f.reg.open.empty());
    // Nothing is announced after a failure, although some values may already be in the registry.
    EXPECT_EQ(f.notices, 0);
    EXPECT_EQ(f.out.str(), "");
  }
}

// Only setting the description is forgiven. Creating the file type key is not, as the table of
// failures above shows.
TEST(Shell, RegisterGoesOnWhenTheTypeDescriptionCannotBeSet) {
  Fixture f;
  f.reg.failSetKey = R"(Software\Classes\FerroGlyph.Container)";
  f.reg.failSetName = "";
  ASSERT_TRUE(shellRegister(f.env, f.sys));
  std::vector<std::string> want = expectedValues(kProgram);
  // Entry 10 is the type description; the other twelve must still be written in their usual order.
  want.erase(want.begin() + 10);
  EXPECT_EQ(f.reg.log, want);
  EXPECT_TRUE(f.reg.open.empty());
  EXPECT_EQ(f.notices, 1);
}

TEST(Shell, RegisterReportsAProgramItCannotLocate) {
  Fixture f;
  f.sys.ExecutablePath = []() -> Result<std::string> {
    return Fail(Error("GetModuleFileNameW: The handle is invalid"));
  };
  auto st = shellRegister(f.env, f.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "cannot locate this program: GetModuleFileNameW: The handle is invalid");
  // The program is located before the first key is created, so this failure leaves no trace.
  EXPECT_TRUE(f.reg.keys.empty());
}

TEST(Shell, UnregisterRemovesKeyByKeyAndReportsWhatStays) {
  const std::string c = R"(Software\Classes\)";
  // Register, then unregister: every key goes, children first.
  {
    Fixture f;
    ASSERT_TRUE(shellRegister(f.env, f.sys));
    f.reg.log.clear();
    f.Clear();
    ASSERT_TRUE(shellUnregister(f.env, f.sys));
    // The order is forced by the registry, which refuses to delete a key that still has subkeys.
    // Shared parents such as `*\shell` and `Directory\Background\shell` are not in the list and
    // stay.
    const std::vector<std::string> removed = {
        "delete " + c + R"(*\shell\FerroGlyphEncrypt\command)",
        "delete " + c + R"(*\shell\FerroGlyphEncrypt)",
        "delete " + c + R"(Directory\Background\shell\FerroGlyphIdentity\command)",
        "delete " + c + R"(Directory\Background\shell\FerroGlyphIdentity)",
        "delete " + c + R"(FerroGlyph.Container\shell\open\command)",
        "delete " + c + R"(FerroGlyph.Container\shell\open)",
        "delete " + c + R"(FerroGlyph.Container\shell)",
        "delete " + c + R"(FerroGlyph.Container\DefaultIcon)",
        "delete " + c + R"(FerroGlyph.Container)",
        "delete " + c + R"(.fgly)",
    };
    EXPECT_EQ(f.reg.log, removed);
    EXPECT_EQ(f.out.str(), "Shell integration removed.\n");
    EXPECT_EQ(f.err.str(), "");
    // One notice comes from register and one from unregister.
    EXPECT_EQ(f.notices, 2);
  }
  // Nothing registered: only the closing line.
  {
    Fixture f;
    ASSERT_TRUE(shellUnregister(f.env, f.sys));
    EXPECT_EQ(f.out.str(), "Shell integration removed.\n");
    // Missing keys are passed over without a message, so unregister can be run repeatedly.
    EXPECT_EQ(f.err.str(), "");
    EXPECT_TRUE(f.reg.log.empty());
  }
  // Someone else's verb below the file type keeps it and its shell key in place.
  {
    Fixture f;
    ASSERT_TRUE(shellRegister(f.env, f.sys));
    auto k = f.reg.CreateKey(c + R"(FerroGlyph.Container\shell\edit)");
    ASSERT_TRUE(k);
    f.reg.CloseKey(*k);
    f.Clear();
    ASSERT_TRUE(shellUnregister(f.env, f.sys));
    EXPECT_EQ(f.out.str(), "Shell integration removed.\n");
    // The foreign `edit` key blocks `shell`, and the remaining `shell` in turn blocks the file
    // type. Both refusals are only reported: the command goes on to the later keys and still
    // succeeds.
    EXPECT_EQ(f.err.str(),
              "  could not remove Software\\Classes\\FerroGlyph.Container\\shell: Access is "
              "denied\n"
              "  could not remove Software\\Classes\\FerroGlyph.Container: Access is denied\n");
    EXPECT_TRUE(f.reg.Has(c + R"(FerroGlyph.Container\shell\edit)"));
    EXPECT_FALSE(f.reg.Has(c + R"(FerroGlyph.Container\DefaultIcon)"));
    EXPECT_FALSE(f.reg.Has(c + ".fgly"));
    EXPECT_FALSE(f.reg.Has(c + R"(*\shell\FerroGlyphEncrypt)"));
  }
}

TEST(Shell, StatusReadsTheEncryptCommand) {
  const std::string key = R"(Software\Classes\*\shell\FerroGlyphEncrypt\command)";
  struct Case {
    const char* what;
    std::optional<std::string> command;  // nothing: the key is absent
    const char* out;
  };
  // The line about the program appears only if a path that isn't empty stands between a leading
  // quote and a closing one. `C:\Tools\ferroglyph.exe` is missing from the fixture's existing
  // files too, yet brings no warning, because no path can be taken from those commands.
  const Case cases[] = {
      {"not registered", std::nullopt,
       "Shell integration is not registered.\nRun 'ferroglyph shell register' to add it.\n"},
      {"program present",
       R"("C:\Program Files\FerroGlyph\ferroglyph.exe" -pause seal -in "%1" -to-self)",
       "Shell integration is registered:\n"
       "  \"C:\\Program Files\\FerroGlyph\\ferroglyph.exe\" -pause seal -in \"%1\" -to-self\n"
       "\n  The program it points at exists.\n"},
      {"program gone", R"("D:\usb\ferroglyph.exe" -pause seal -in "%1" -to-self)",
       "Shell integration is registered:\n"
       "  \"D:\\usb\\ferroglyph.exe\" -pause seal -in \"%1\" -to-self\n"
       "\n  WARNING: D:\\usb\\ferroglyph.exe no longer exists.\n"
       "  The menu entries will do nothing. Run 'ferroglyph shell register' to repair.\n"},
      {"edited by hand, no leading quote",
       R"(C:\Tools\ferroglyph.exe -pause seal -in "%1" -to-self)",
       "Shell integration is registered:\n"
       "  C:\\Tools\\ferroglyph.exe -pause seal -in \"%1\" -to-self\n"},
      {"empty quoted path", R"("" -pause seal)",
       "Shell integration is registered:\n  \"\" -pause seal\n"},
      {"no closing quote", R"("C:\Tools\ferroglyph.exe)",
       "Shell integration is registered:\n  \"C:\\Tools\\ferroglyph.exe\n"},
      {"one quote alone", "\"", "Shell integration is registered:\n  \"\n"},
      {"empty command", "", "Shell integration is registered:\n  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // An absent key and an empty command are different cases: the first prints "not registered",
    // the second counts as registered with nothing to show.
    if (c.command) {
      auto k = f.reg.CreateKey(key);
      ASSERT_TRUE(k);
      ASSERT_TRUE(f.reg.SetString(*k, "", *c.command));
      // Closed here so that the check for open handles below sees only what status itself left
      // behind.
      f.reg.CloseKey(*k);
    }
    ASSERT_TRUE(shellStatus(f.env, f.sys));
    EXPECT_EQ(f.out.str(), c.out);
    EXPECT_EQ(f.err.str(), "");
    EXPECT_TRUE(f.reg.open.empty());
  }
}

// The key exists but has no default value. That is an error for the caller, not the "not
// registered" answer that a missing key gets, and the handle is closed on this path as well.
TEST(Shell, StatusFailsWhenTheCommandCannotBeRead) {
  Fixture f;
  auto k = f.reg.CreateKey(R"(Software\Classes\*\shell\FerroGlyphEncrypt\command)");
  ASSERT_TRUE(k);
  f.reg.CloseKey(*k);
  auto st = shellStatus(f.env, f.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "The system cannot find the file specified");
  EXPECT_EQ(f.out.str(), "");
  EXPECT_TRUE(f.reg.open.empty());
}

TEST(Shell, ActionWords) {
  const char* const usageText = "Usage: ferroglyph shell register | unregister | status\n\n";
  const char* const notRegistered =
      "Shell integration is not registered.\nRun 'ferroglyph shell register' to add it.\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* error;  // null: success
    const char* out;
    const char* err;
  };
  // Extra words are refused before the action runs, so `unregister register` prints no removal
  // line. An unknown action prints just the usage text and leaves its message to the returned
  // error, while a bad flag prints both.
  const Case cases[] = {
      {"no argument is status", {}, nullptr, notRegistered, ""},
      {"an empty word is status", {""}, nullptr, notRegistered, ""},
      {"status", {"status"}, nullptr, notRegistered, ""},
      {"a further word is refused",
       {"status", "extra"},
       "unexpected argument \"extra\" (run 'ferroglyph shell -h' for its flags)",
       "",
       ""},
      {"a second action is refused",
       {"unregister", "register"},
       "unexpected argument \"register\" (run 'ferroglyph shell -h' for its flags)",
       "",
       ""},
      {"unregister", {"unregister"}, nullptr, "Shell integration removed.\n", ""},
      {"letter case matters", {"Register"}, "unknown action \"Register\"", "", usageText},
      {"an unknown word", {"install"}, "unknown action \"install\"", "", usageText},
      {"a flag",
       {"-force"},
       "flag provided but not defined: -force",
       "",
       "flag provided but not defined: -force\nUsage: ferroglyph shell register | unregister | "
       "status\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto st = runShellWith(f.env, c.args, f.sys);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(f.out.str(), c.out);
    EXPECT_EQ(f.err.str(), c.err);
    // Holds for the whole table because no row carries out register, which is tested separately
    // below.
    EXPECT_TRUE(f.reg.keys.empty());
  }
  Fixture f;
  auto st = runShellWith(f.env, {"-h"}, f.sys);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrHelp));
  EXPECT_EQ(f.err.str(), usageText);

  Fixture r;
  ASSERT_TRUE(runShellWith(r.env, {"register"}, r.sys));
  EXPECT_EQ(r.reg.log, expectedValues(kProgram));
}

// A program path passes two layers: quoting for the command line first, then escaping for the
// file. Reading undoes them in reverse order, and the last check of each round requires the
// original path back.
TEST(DesktopEntry, ExecLinesQuoteTheProgramPath) {
  struct Case {
    const char* what;
    const char* path;
    const char* quoted;    // the Exec argument
    const char* inFile;    // as written in the file
  };
  // One backslash becomes two by quoting and four in the file; a double quote becomes `\"` and
  // then `\\"`. A percent sign is doubled so that it isn't taken for a field code. Quoting leaves
  // a line feed alone, and escaping turns it into `\n`, which keeps the entry on one line.
  const Case cases[] = {
      {"plain", "/usr/bin/ferroglyph", R"("/usr/bin/ferroglyph")", R"("/usr/bin/ferroglyph")"},
      {"spaces", "/opt/my tools/ferroglyph", R"("/opt/my tools/ferroglyph")",
       R"("/opt/my tools/ferroglyph")"},
      {"double quote", R"(/opt/a"b/ferroglyph)", R"("/opt/a\"b/ferroglyph")",
       R"("/opt/a\\"b/ferroglyph")"},
      {"backslash", R"(/opt/a\b/ferroglyph)", R"("/opt/a\\b/ferroglyph")",
       R"("/opt/a\\\\b/ferroglyph")"},
      {"dollar and backtick", "/opt/$HOME`id`/fg", R"("/opt/\$HOME\`id\`/fg")",
       R"("/opt/\\$HOME\\`id\\`/fg")"},
      {"percent", "/opt/100%/fg", R"("/opt/100%%/fg")", R"("/opt/100%%/fg")"},
      {"single quote and semicolon", "/opt/it's;here/fg", R"("/opt/it's;here/fg")",
       R"("/opt/it's;here/fg")"},
      {"line feed and tab", "/opt/a\nb\tc/fg", "\"/opt/a\nb\tc/fg\"", R"("/opt/a\nb\tc/fg")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quoted = quoteExecArgument(c.path);
    EXPECT_EQ(quoted, c.quoted);
    // `%f` is added after quoting, so its percent sign stays single and still works as a field
    // code.
    const std::string line = escapeDesktopValue(quoted + " -pause open -in %f");
    EXPECT_EQ(line, std::string(c.inFile) + " -pause open -in %f");
    // Read back as status reads it.
    EXPECT_EQ(execProgramPath(unescapeDesktopValue(line)), c.path);
  }
}

TEST(DesktopEntry, ExecWithoutAQuotedProgramGivesNoPath) {
  // An empty result means that no path could be found. In the fourth entry the backslash makes the
  // last quote part of the path, so the argument never ends.
  const char* const cases[] = {
      "/usr/bin/ferroglyph -pause open -in %f",  // edited by hand
      R"("/usr/bin/ferroglyph -pause open)",     // no closing quote
      R"("" -pause open)",                       // empty
      R"("/usr/bin/a\")",                         // the only quote after it is escaped
      "",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(execProgramPath(c), "");
  }
  // `\s` becomes a space, while an escape that isn't known, here `\;`, and a lone backslash at the
  // end are kept as written.
  EXPECT_EQ(unescapeDesktopValue(R"(a\sb\;c\)"), "a b\\;c\\");
}

}  // namespace
}  // namespace ferroglyph::cli
