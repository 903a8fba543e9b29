/*
 * Obtains a passphrase from one chosen source and checks the Argon2id cost flags. A source is
 * bound to its flags by registerAs; after the parse, resolve picks file, standard input,
 * environment variable or console and sends what it read through accept, the common check for
 * emptiness and length. resolveInteractive wraps resolve and asks again after a correctable slip
 * at the console. Secrets travel in SecureString, and plain buffers used on the way are wiped.
 */
#include "cli/passphrase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <istream>

#include "cli/fileio.h"
#include "crypt/header.h"
#include "platform/console.h"
#include "platform/env.h"

namespace ferroglyph::cli {

const Error ErrNoPassphrase = Error::Kind("no passphrase supplied");
const Error ErrPassphraseTooShort = Error::Kind("passphrase too short");
const Error ErrNotTerminal = Error::Kind("standard input is not a terminal");

bool stdinIsConsole() { return platform::StdinIsConsole(); }

// The parameter hides the member of the same name, hence this->prefix. It is kept because resolve
// builds flag names from it in its messages: "identity-passphrase" gives
// -identity-passphrase-file.
void PassphraseSource::registerAs(FlagSet& fs, const std::string& prefix, const std::string& word) {
  this->prefix = prefix;
  fs.StringVar(&file, prefix + "-file", "",
               "read " + word +
                   " from this file (recommended for scripts; '-' reads standard input)");
  fs.StringVar(&env, prefix + "-env", "", "read " + word + " from this environment variable");
}

namespace {

// Removes the line end an editor or echo leaves, so "abc\r\n" becomes "abc". Spaces and inner line
// breaks stay part of the passphrase. Each dropped byte is overwritten before the string shrinks.
void trimLineEnds(SecureString& s) {
  auto& t = s.mut();
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) {
    t.back() = '\0';
    t.pop_back();
  }
}

}  // namespace

// Reads blocks of 4096 bytes until the end of input. Exactly 1048576 bytes are accepted, one more
// is refused; an empty input is returned as an empty string, which accept turns down later.
Result<SecureString> readAll(std::istream* in) {
  if (in == nullptr) return Fail(Errorf("no readable standard input"));
  SecureString out;
  out.mut().reserve(4096);
  char buf[4096];
  for (;;) {
    in->read(buf, sizeof buf);
    std::streamsize n = in->gcount();
    if (n > 0) {
      // With 4096 bytes held and a capacity of 4096, another full block needs 8192, so 16384 are
      // reserved. The append below then never reallocates by itself.
      if (out.size() + static_cast<size_t>(n) > out.mut().capacity()) {
        // Grow by hand so the old storage is wiped rather than freed with the secret in it.
        SecureString grown;
        grown.mut().reserve(2 * (out.size() + static_cast<size_t>(n)));
        grown.mut() = out.str();
        out = std::move(grown);
      }
      out.mut().append(buf, static_cast<size_t>(n));
    }
    // A short last block sets both the end and the fail state, so the end must be tested first or
    // a normal finish would count as a read error.
    if (in->eof()) break;
    if (!*in) {
      Wipe(buf, sizeof buf);
      return Fail(Errorf("read error on standard input"));
    }
    if (out.size() > kStdinPassphraseLimit) {
      Wipe(buf, sizeof buf);
      return Fail(Errorf("passphrase input exceeds 1 MiB"));
    }
  }
  Wipe(buf, sizeof buf);
  // The loop leaves at the end of input before its own limit check: 1048576 bytes followed by a
  // last block of 10 are caught only here.
  if (out.size() > kStdinPassphraseLimit) return Fail(Errorf("passphrase input exceeds 1 MiB"));
  return out;
}

// The minimum length, counted in bytes, applies only when confirm is set; otherwise one byte is
// enough. Emptiness is tested first, so it gives ErrNoPassphrase in both cases.
Result<SecureString> PassphraseSource::accept(SecureString p) const {
  if (p.empty()) return Fail(ErrNoPassphrase);
  if (confirm && p.size() < crypt::kMinPassphraseSize) {
    return Fail(Wrapf(ErrPassphraseTooShort,
                      "{}: it is {} bytes, the minimum for sealing is {}; the Argon2id cost "
                      "multiplies the price of searching a keyspace, it does not create one",
                      p.size(), crypt::kMinPassphraseSize));
  }
  return p;
}

// The console is the last resort, reached only when neither flag was given. Confirmation by a
// second typing happens only there; the other sources get just the checks in accept.
Result<SecureString> PassphraseSource::resolve(Env& e, const std::string& prompt) const {
  if (!file.empty() && !env.empty()) {
    return Fail(Errorf("use either -{0}-file or -{0}-env, not both", prefix));
  }
  if (file == "-") {
    auto r = readAll(e.Stdin);
    if (!r) return Fail(Wrapf(r.error(), "reading the passphrase from standard input: {}"));
    trimLineEnds(*r);
    return accept(std::move(*r));
  }
  if (!file.empty()) {
    auto r = readSecretFile(file, kStdinPassphraseLimit);
    if (!r) return Fail(Wrapf(r.error(), "reading the passphrase file: {}"));
    trimLineEnds(*r);
    return accept(std::move(*r));
  }
  if (!env.empty()) {
    // Through the platform layer: on Windows the value is read from the UTF-16 environment,
    // so a passphrase outside the local code page arrives intact.
    auto v = platform::GetEnv(env);
    if (!v) return Fail(Errorf("environment variable {} is not set", env));
    SecureString value(*v);
    Wipe(*v);
    return accept(std::move(value));
  }
  if (!e.ReadPassphrase) return Fail(ErrNoPassphrase);
  // Whatever the command has said so far is shown before it waits for the typing, also when
  // standard output is a pipe rather than the console.
  e.Stdout->flush();
  e.Stderr->flush();
  auto first = e.ReadPassphrase(prompt);
  // The terminal reader does not know which flags its caller offers, so the advice is added here;
  // argument 0 is the error and 1 the prefix.
  if (!first && first.error().Is(ErrNotTerminal)) {
    return Fail(Wrapf(first.error(), "{0}; use -{1}-file or -{1}-env", prefix));
  }
  if (!first) return first;
  // Checked before the second prompt, so a passphrase that is too short is not asked for twice.
  auto ok = accept(std::move(*first));
  if (!ok) return ok;
  if (confirm) {
    auto second = e.ReadPassphrase("Confirm passphrase: ");
    if (!second) return second;
    if (second->str() != ok->str()) return Fail(Errorf("the two passphrases do not match"));
  }
  return ok;
}

Result<SecureString> PassphraseSource::resolveInteractive(Env& e, const std::string& prompt) const {
  for (;;) {
    auto r = resolve(e, prompt);
    if (r) return r;
    bool retryable = r.error().Is(ErrNoPassphrase) || r.error().Is(ErrPassphraseTooShort);
    // A file or variable would give the same answer again and loop forever, so only typed input is
    // retried. Two passphrases that differ are not a retryable error and end the command's
    // attempt.
    if (retryable && e.Interactive && file.empty() && env.empty() && e.ReadPassphrase &&
        stdinIsConsole()) {
      *e.Stderr << fmt::format("\n{}\n\n", r.error().Message()) << std::flush;
      continue;
    }
    return r;
  }
}

// Refuses before prompting when input is redirected. The process's own streams are flushed here,
// whereas resolve flushes those of its Env.
Result<SecureString> readPassphraseFromTerminal(const std::string& prompt) {
  if (!platform::StdinIsConsole()) {
    return Fail(ErrNotTerminal);
  }
  std::cout.flush();
  std::cerr.flush();
  auto r = platform::ReadLineNoEcho(prompt);
  if (!r) return Fail(Wrapf(r.error(), "reading the passphrase: {}"));
  return r;
}

// Each value is checked against its field's width before the cast: 256 lanes would otherwise wrap
// to 0 in a uint8_t.
Result<KdfCost> kdfFromFlags(uint64_t time, uint64_t memory, uint64_t lanes) {
  KdfCost c;
  auto t = narrow<uint32_t>("kdf-time", time, 4294967295u);
  if (!t) return Fail(t.error());
  auto m = narrow<uint32_t>("kdf-memory", memory, 4294967295u);
  if (!m) return Fail(m.error());
  auto l = narrow<uint8_t>("kdf-lanes", lanes, 255);
  if (!l) return Fail(l.error());
  c.Time = *t;
  c.Memory = *m;
  c.Lanes = *l;
  return c;
}

// The returned pointers refer to flag values, so get() gives the user's choices only after fs has
// been parsed.
KdfFlags registerKdfFlags(FlagSet& fs, const std::string& suffix) {
  KdfFlags k;
  k.time = fs.Uint("kdf-time", crypt::kDefaultArgonTime, "Argon2id passes" + suffix);
  k.memory = fs.Uint("kdf-memory", crypt::kDefaultArgonMemory, "Argon2id memory in KiB" + suffix);
  k.lanes = fs.Uint("kdf-lanes", crypt::kDefaultArgonLanes, "Argon2id lanes" + suffix);
  return k;
}

// The first source would read to the end and leave the second an empty passphrase, so the clash is
// named before either is resolved.
Status refuseTwoStdinSources(const PassphraseSource& a, const PassphraseSource& b) {
  if (a.readsStdin() && b.readsStdin()) {
    return Fail(Errorf(
        "-passphrase-file - and -identity-passphrase-file - cannot both read standard input; "
        "give one of them a file or an environment variable"));
  }
  return {};
}

}  // namespace ferroglyph::cli
