// keygen and identity, and how the commands find the identities they are given.
#include "cli/identity_cmds.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "base/format.h"
#include "cli/cli.h"
#include "cli/fileio.h"
#include "crypt/errors.h"
#include "crypt/keyfile.h"
#include "keystore/keystore.h"

namespace ferroglyph::cli {

namespace {

// A file's text, as a secret: identity files may hold private keys. Read as a stream, so a
// FIFO or a process substitution (-to <(...)) works like a file.
Result<SecureString> readText(const std::string& path) {
  // A failed Stat is passed over here; the read below then reports what is wrong with the path.
  if (auto info = platform::Stat(path); info && info->Kind == platform::FileKind::Directory) {
    return Fail(Errorf("read {}: is a directory", path));
  }
  return readSecretFile(path, kSecretFileLimit);
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as existing.
bool exists(const std::string& path) { return platform::Lstat(path).has_value(); }

// True for both the plain and the locked form of a private identity. White space is trimmed first,
// so a pasted leading blank does not hide the prefix.
bool startsWithSecretPrefix(std::string_view text) {
  text = TrimSpace(text);
  return text.starts_with(crypt::kSecretPrefix) || text.starts_with(crypt::kLockedPrefix);
}

// The private identity in a file's text, asking for its passphrase (named after the path)
// when it is locked.
Result<crypt::PrivateIdentity> identityFromFile(Env& env, const SecureString& content,
                                                const std::string& path,
                                                const PassphraseSource* source) {
  std::string_view trimmed = TrimSpace(content.str());
  // An identity that is not locked is parsed with an empty passphrase, and the source is never
  // consulted.
  if (!crypt::IsLockedIdentity(trimmed)) return crypt::UnlockIdentity(trimmed, {});
  // Callers may pass no source; this one then carries nothing but the flag prefix.
  PassphraseSource none;
  none.prefix = "identity-passphrase";
  const PassphraseSource& src = source != nullptr ? *source : none;
  auto pass = src.resolve(env, fmt::format("Passphrase for {}: ", path));
  if (!pass) return Fail(pass.error());
  auto id = crypt::UnlockIdentity(trimmed, AsBytes(pass->str()));
  // Wiped before the result is looked at, so that a failed unlock clears it as well.
  zero(*pass);
  // Advice is set only when authentication failed; for other errors a second try at the passphrase
  // would not help.
  if (!id && id.error().Is(crypt::ErrAuthenticationFailed)) {
    env.Advice = fmt::format(
        "That was the passphrase of the identity in {}: it is wrong, or that file was damaged. "
        "Try the passphrase again.",
        path);
  }
  return id;
}

}  // namespace

void zero(SecureString& s) { Wipe(s.mut()); }

// Gives a path only when the public file is there. Neither half is opened, so no passphrase is
// needed. A missing file gets its own message, while other Stat failures are passed on as they
// are.
Result<std::string> machinePublicPath() {
  auto path = keystore::DefaultIdentityPath();
  if (!path) return path;
  std::string pub = keystore::PublicPathFor(*path);
  auto there = platform::Stat(pub);
  if (!there && !there.error().Is(platform::ErrNotExist)) return Fail(there.error());
  if (!there) return Fail(Errorf("no public identity file beside the stored one"));
  return pub;
}

// The argument is tried as identity text first, then as a path, so text that parses wins over a
// file of the same name.
Result<crypt::PublicIdentity> resolveRecipient(const std::string& text) {
  if (auto p = crypt::ParsePublicIdentity(text)) return p;
  // A private identity where a public one belongs: say so, without repeating the secret.
  if (startsWithSecretPrefix(text)) {
    return Fail(Errorf("that is a private identity; give the public half (ferroglyph identity "
                       "shows it), and keep the private one to yourself"));
  }
  auto content = readText(text);
  if (!content) return Fail(Errorf("{} is neither a public identity nor a readable file", Quote(text)));
  // Trimmed because a text file commonly ends in a newline.
  return crypt::ParsePublicIdentity(TrimSpace(content->str()));
}

// The text selects the place: "-" is standard input, empty is this machine's default identity, and
// the rest is a path. All three end in identityFromFile, which asks for a passphrase only if the
// identity is locked.
Result<crypt::PrivateIdentity> resolveIdentity(Env& env, const std::string& text,
                                               const PassphraseSource* source) {
  // The secret text itself in an argument is readable by every user of the machine (the
  // process list shows it) for as long as the program runs: refused, without repeating it.
  if (startsWithSecretPrefix(text)) return Fail(ErrInlineSecret);
  if (text == "-") {
    auto content = readAll(env.Stdin);
    // The last words passed below take the place of a path, so the prompt reads "Passphrase for
    // the identity on standard input: ".
    if (!content) return Fail(content.error());
    return identityFromFile(env, *content, "the identity on standard input", source);
  }
  std::string path = text;
  if (path.empty()) {
    auto d = keystore::DefaultIdentityPath();
    if (!d) return Fail(d.error());
    path = *d;
  }
  auto content = readText(path);
  if (!content) {
    // Tests text and not path, since path has been filled in by now: this tells an argument that
    // could not be read from a default identity that is not there.
    if (!text.empty()) {
      // An argument of 60 bytes is shown as its first 40 and "...". Only the message is shortened;
      // the read used the full path.
      std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
      return Fail(Errorf("{} is neither a private identity nor a readable file", Quote(shown)));
    }
    return Fail(Errorf("no identity given and none stored at {}", path));
  }
  return identityFromFile(env, *content, path, source);
}

// Returns the answer and whether there was one. With no input stream, or at its end, the result is
// {false, false}; an empty line is {false, true}, a plain no. Callers that repeat a question need
// the second value to know when to stop.
std::pair<bool, bool> oui(Env& env, const std::string& question) {
  if (env.Stdin == nullptr) return {false, false};
  *env.Stdout << question << std::flush;
  std::string line;
  if (!std::getline(*env.Stdin, line) && line.empty()) return {false, false};
  std::string_view t = TrimSpace(line);
  std::string lower(t);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool yes = lower == "y" || lower == "o" || lower == "yes" || lower == "oui";
  return {yes, true};
}

namespace {

// The keygen passphrase: given, typed, or (when the user agrees) none at all.
Result<SecureString> askNewPassphrase(Env& env, const PassphraseSource& src) {
  for (;;) {
    auto p = src.resolve(env, "Passphrase to protect this identity: ");
    if (p) return p;
    // Asking makes sense only with a person at the console. A passphrase file or variable rules it
    // out too, since those were chosen on the command line and the prompt is not where they
    // failed.
    bool canAsk = env.Interactive && src.file.empty() && src.env.empty() && env.ReadPassphrase &&
                  stdinIsConsole();
    if (!canAsk) {
      // Only the lack of a passphrase is reworded to point at -no-passphrase; other errors keep
      // their own text.
      if (p.error().Is(ErrNoPassphrase)) {
        return Fail(Errorf("no passphrase supplied; pass -no-passphrase to store the identity "
                           "unprotected"));
      }
      return p;
    }
    *env.Stderr << fmt::format("\n{}\n", p.error().Message()) << std::flush;
    auto [yes, answered] = oui(env,
                               "Create the identity WITHOUT any protection? Anyone who reads the "
                               "file then has it. [y/N] ");
    // Without this the loop would go round forever once the input has ended.
    if (!answered) return Fail(Errorf("no identity created"));
    if (yes) return SecureString();
    *env.Stdout << "\nRight, a passphrase then.\n";
  }
}

}  // namespace

// Generates a key pair, then either prints it or stores both halves as files. Cost settings are
// checked and the passphrase is settled before the first file is written, so a failure in either
// leaves nothing on disk.
Status runKeygen(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "keygen", "[flags]");
  auto* out = fs.String("out", "", "write the identity here instead of the default location");
  auto* toStdout = fs.Bool("stdout", false, "print the identity instead of storing it");
  auto* noPass = fs.Bool("no-passphrase", false, "store the identity unprotected (not recommended)");
  auto* force = fs.Bool("force", false, "overwrite the output file if it already exists");
  auto kdf = registerKdfFlags(fs, "");
  PassphraseSource src;
  src.confirm = true;
  src.registerAs(fs, "passphrase", "the passphrase");
  if (auto r = fs.Parse(args); !r) return r;
  // Read after Parse, since until then the flags hold their defaults.
  auto cost = kdf.get();
  if (!cost) return Fail(cost.error());

  auto id = crypt::GenerateIdentity();
  if (!id) return Fail(id.error());
  std::string pubText = id->Public.String();

  // This branch returns before a passphrase is asked for or a file written, so the identity is
  // printed unlocked and -out has no effect. The remarks go to standard error, which leaves the
  // private identity alone on standard output for redirection.
  if (*toStdout) {
    *env.Stderr << "Private identity follows on standard output. Store it somewhere only you "
                   "can read.\n";
    SecureString priv = id->String();
    *env.Stdout << priv.str() << '\n' << std::flush;
    *env.Stderr << fmt::format("\nPublic identity (share this):\n{}\n", pubText);
    return {};
  }

  std::string path = *out;
  if (path.empty()) {
    auto d = keystore::DefaultIdentityPath();
    if (!d) return Fail(d.error());
    path = *d;
  }
  // Starts as the plain text and is replaced by the locked form only when a passphrase that is not
  // empty was given. The flag locked follows it and selects the closing message.
  SecureString stored = id->String();
  bool locked = false;
  if (!*noPass) {
    auto pass = askNewPassphrase(env, src);
    if (!pass) return Fail(pass.error());
    if (!pass->empty()) {
      auto l = crypt::LockIdentity(&*id, AsBytes(pass->str()), cost->Time, cost->Memory,
                                   cost->Lanes);
      // Wiped before the result of locking is checked, so the error return does not skip it.
      zero(*pass);
      if (!l) return Fail(l.error());
      stored = SecureString(std::move(*l));
      locked = true;
    }
  }
  // The private half goes first, as the public one can be derived from it again: runIdentity
  // writes a missing public file.
  if (auto r = keystore::WriteIdentityFile(path, stored.str(), *force); !r) return r;
  std::string pub = keystore::PublicPathFor(path);
  if (auto r = keystore::WriteIdentityFile(pub, pubText, *force); !r) {
    // The wrapped error is argument 0 and path is argument 1, hence the numbered placeholders in
    // reverse order. The message has to say that the private file is already in place.
    return Fail(Wrapf(r.error(),
                      "the private identity was written to {1} but its public half could not "
                      "be: {0}",
                      path));
  }

  auto& w = *env.Stdout;
  if (locked) {
    w << fmt::format("Private identity stored at {}, protected by your passphrase.\n", path);
  } else {
    w << fmt::format(
        "Private identity stored at {}, UNPROTECTED: anyone who reads that file has it.\n", path);
  }
  w << "Back that file up. Lose it and everything encrypted to it is gone.\n";
  // Paths are compared as text, so another spelling of the default location also brings up this
  // note. If the default cannot be found the note is left out, as the identity is already stored.
  if (auto d = keystore::DefaultIdentityPath(); d && *d != path) {
    w << "\nThis is NOT the identity this machine uses by default.\n";
    w << fmt::format("That one lives at {}.\n", *d);
    w << fmt::format("To use this one, pass -identity \"{}\", or move it there.\n", path);
  }
  w << fmt::format("\nPublic identity written to {}. This is the half you hand out.\n", pub);
  w << pubText << '\n';
  w << fmt::format("\nFingerprint: {}\n", id->Public.Short());
  w << "Read that out to whoever sent you their own, over some other channel\n";
  w << "than the one the identity travelled on. That is the whole point of it.\n";
  w << "\nRun 'ferroglyph identity' at any time to see all of this again.\n";
  return {};
}

Status runIdentity(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "identity", "[-identity FILE]");
  auto* idFlag = fs.String("identity", "", "read this identity instead of the default one");
  PassphraseSource src;
  src.registerAs(fs, "identity-passphrase", "the passphrase protecting the identity file");
  if (auto r = fs.Parse(args); !r) return r;

  std::string path = *idFlag;
  // Refused before the text is used as a path, because the message for a missing file below would
  // repeat it.
  if (startsWithSecretPrefix(path)) return Fail(ErrInlineSecret);
  if (path == "-") {
    // One stream cannot supply both the identity and its passphrase, so this is settled before
    // anything is read from it.
    if (src.readsStdin()) return Fail(ErrTwoStdinReaders);
    auto content = readAll(env.Stdin);
    if (!content) return Fail(content.error());
    auto id = identityFromFile(env, *content, "the identity on standard input", &src);
    if (!id) return Fail(id.error());
    auto& w = *env.Stdout;
    w << "Private identity: read from standard input\n";
    w << fmt::format("\nPublic identity:\n{}\n", id->Public.String());
    w << fmt::format("\nFingerprint: {}\n", id->Public.Short());
    // Standard input has no file beside it, so there is no public half to look for or write.
    return {};
  }
  if (path.empty()) {
    auto d = keystore::DefaultIdentityPath();
    if (!d) return Fail(d.error());
    path = *d;
  }
  // Checked ahead of the read so that a missing file brings the hint about keygen instead of a
  // read error.
  if (!exists(path)) {
    return Fail(Errorf("no identity at {}. Run 'ferroglyph keygen' to create one", path));
  }
  // Read once: a FIFO or a process substitution gives its text a single time.
  auto content = readText(path);
  if (!content) return Fail(content.error());
  // Noted from the text, because identityFromFile hands back an unlocked identity in either case.
  bool locked = crypt::IsLockedIdentity(content->str());
  auto id = identityFromFile(env, *content, path, &src);
  if (!id) return Fail(id.error());

  auto& w = *env.Stdout;
  w << fmt::format("Private identity: {}\n", path);
  w << (locked ? "  protected by a passphrase.\n"
               : "  UNPROTECTED: anyone who reads that file has it.\n");
  std::string pub = keystore::PublicPathFor(path);
  std::string pubText = id->Public.String();
  // A missing public file is written again from the private identity. Failing to do so, in a
  // read-only directory for example, only prints a remark on standard error: the command still
  // shows the identity and succeeds.
  if (!exists(pub)) {
    if (auto r = keystore::WriteIdentityFile(pub, pubText, false); r) {
      w << fmt::format("\nPublic identity was missing; written to {}.\n", pub);
    } else {
      *env.Stderr << fmt::format("  (could not write {}: {})\n", pub, r.error().Message());
    }
  } else {
    // The existing file is named but not read; the text printed next comes from the private
    // identity.
    w << fmt::format("\nPublic identity: {}\n", pub);
  }
  w << pubText << '\n';
  w << fmt::format("\nFingerprint: {}\n", id->Public.Short());
  w << "Compare that over a channel the identity did not travel on.\n";
  return {};
}

}  // namespace ferroglyph::cli
