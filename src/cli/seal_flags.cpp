/*
 * Turns parsed command-line flags into the requests that the operations of seal_ops.h take, and
 * refuses combinations that cannot be honoured. registerOn stores pointers whose values are set by
 * parsing, so the order is registerOn, parse, then request. Passphrases are not resolved here: a
 * request carries pointers to the sources inside the flag record, which must therefore outlive it.
 */
#include "cli/seal_flags.h"

#include "base/format.h"
#include "cli/identity_cmds.h"

namespace ferroglyph::cli {

void SealFlags::registerOn(FlagSet& fs) {
  // Kept because the string behind -to holds one value: checkKeyChoice asks the flag set how often
  // it was given, so fs must outlive request().
  set = &fs;
  to = fs.String("to", "",
                 "recipient public identity, or a file containing one; omit to seal with a "
                 "passphrase");
  noCompress = fs.Bool("no-compress", false, "skip compression (use for already-compressed input)");
  sign = fs.String("sign", "",
                   "sign the container with the private identity in this file ('-' reads standard "
                   "input)");
  force = fs.Bool("force", false, "overwrite the output file if it already exists");
  kdf = registerKdfFlags(fs, " (passphrase mode)");
  // Set for sealing but not in OpenFlags: a typo made here would show only when the container has
  // to be opened.
  pass.confirm = true;
  pass.registerAs(fs, "passphrase", "the passphrase");
  idPass.registerAs(fs, "identity-passphrase", "the passphrase protecting the identity file");
}

// -to-self beside a passphrase flag passes, because sealing falls back to the passphrase when the
// machine has no identity.
Status SealFlags::checkKeyChoice(bool toSelf) const {
  if (int n = set->Count("to"); n > 1) {
    return Fail(Misuse(fmt::format(
        "-to was given {} times, but a container is sealed for one recipient: seal a copy for "
        "each of them",
        n)));
  }
  if (!to->empty() && toSelf) {
    return Fail(Misuse(
        "-to and -to-self both name the recipient, and a container has one: give -to to seal "
        "for that identity, or -to-self for this machine's own"));
  }
  if (!to->empty() && pass.given()) {
    return Fail(Misuse(fmt::format(
        "-to and -{0} both choose the key, and a container has one: give -to to seal for that "
        "recipient, or -{0} to seal under a passphrase",
        pass.flagGiven())));
  }
  return {};
}

Result<SealRequest> SealFlags::request(const std::string& in, uint32_t chunkSize,
                                       bool toSelf) const {
  if (auto st = checkKeyChoice(toSelf); !st) return Fail(st.error());
  auto cost = kdf.get();
  if (!cost) return Fail(cost.error());
  if (auto r = refuseTwoStdinSources(pass, idPass); !r) return Fail(r.error());
  if (*sign == "-" && (pass.readsStdin() || idPass.readsStdin())) return Fail(ErrTwoStdinReaders);
  // Filled by position, in the order of SealRequest's fields. The empty second value is the stored
  // name, so settingsFor takes the last element of an input path instead.
  return SealRequest{in, "", &pass, *to, *sign, *noCompress, chunkSize, *cost, toSelf, &idPass};
}

void OpenFlags::registerOn(FlagSet& fs) {
  identity =
      fs.String("identity", "", "file holding the private identity ('-' reads standard input)");
  from = fs.String("from", "", "require that the container be signed by this public identity");
  requireSignature =
      fs.Bool("require-signature", false, "refuse a container that carries no signature");
  force = fs.Bool("force", false, "overwrite the output file if it already exists");
  pass.registerAs(fs, "passphrase", "the passphrase");
  idPass.registerAs(fs, "identity-passphrase", "the passphrase protecting the identity file");
}

Result<OpenRequest> OpenFlags::request() const {
  if (auto r = refuseTwoStdinSources(pass, idPass); !r) return Fail(r.error());
  if (*identity == "-" && (pass.readsStdin() || idPass.readsStdin())) {
    return Fail(ErrTwoStdinReaders);
  }
  return OpenRequest{&pass, *identity, &idPass, *from, *requireSignature};
}
}  // namespace ferroglyph::cli
