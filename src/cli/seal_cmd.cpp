// The seal command: a file or standard input into a container.
#include "base/format.h"
#include "cli/cli.h"
#include "cli/fileio.h"
#include "cli/seal_flags.h"
#include "cli/seal_ops.h"

namespace ferroglyph::cli {

// Parses the flags, builds the request, settles the stored name and the target, then seals and
// reports the sizes. The order matters: the target cannot be derived until the case of standard
// input without -out has been refused.
Status runSeal(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "seal", "-in FILE [-out FILE] [-to IDENTITY | passphrase flags]");
  auto* in = fs.String("in", "", "file to encrypt (required; - reads standard input)");
  auto* out = fs.String("out", "",
                        "container to write (default: the input name with .fgly appended; - "
                        "writes standard output)");
  auto* toSelf = fs.Bool("to-self", false,
                         "seal for this machine's own identity, falling back to a passphrase if "
                         "there is none");
  auto* chunk = fs.Uint("chunk-size", 65536, "plaintext bytes per encrypted chunk");
  SealFlags sf;
  sf.registerOn(fs);
  fs.RequiredOperand("in");
  if (auto r = fs.Parse(args); !r) return r;
  // The flag is parsed as 64 bits; a value beyond 32 bits is refused here instead of being cut to
  // a smaller chunk size.
  auto chunkSize = narrow<uint32_t>("chunk-size", *chunk, 4294967295u);
  if (!chunkSize) return Fail(chunkSize.error());
  auto req = sf.request(*in, *chunkSize, *toSelf);
  if (!req) return Fail(req.error());
  if (*in == kStdStream) {
    // There is no input name to append .fgly to, and "-.fgly" would be the result below.
    if (out->empty()) {
      return Fail(Misuse(
          "-in - reads standard input, so the container needs a name: give -out NAME, or -out - "
          "to write it to standard output"));
    }
    // The data is read from standard input, so neither passphrase source nor the signing identity
    // may be "-" as well.
    if (sf.pass.readsStdin() || sf.idPass.readsStdin() || *sf.sign == kStdStream) {
      return Fail(Misuse(
          "-in - takes standard input for the data, which leaves none for a passphrase or an "
          "identity: give those a file or an environment variable"));
    }
    // The container stores the name it is given, less its extension.
    if (*out != kStdStream) {
      // For -out backup.tar.fgly the stored name becomes backup.tar, the 5 characters of the
      // extension being cut. A name without it is stored whole. With -out - there is no name to
      // take, and the request keeps its own.
      std::string name = baseName(*out);
      if (name.ends_with(".fgly")) name.resize(name.size() - 5);
      req->name = name;
    }
  }
  // Without -out, notes.txt is sealed into notes.txt.fgly, in the same directory as the input.
  std::string target = out->empty() ? *in + ".fgly" : *out;
  // Tested before sealing starts, so a refused target costs no work.
  if (auto st = refuseTerminal(target, "a container"); !st) return st;
  reportsAsideFrom(env, target);
  auto sealed = sealToFile(env, *req, target, *sf.force);
  if (!sealed) return Fail(sealed.error());
  *env.Stdout << fmt::format(
      "Sealed {} ({}) into {} ({}).\n", *in == kStdStream ? "standard input" : *in,
      humanBytes(sealed->InputLength), target == kStdStream ? "standard output" : target,
      humanBytes(sealed->ContainerLength));
  reportVideoCost(env, sealed->InputLength, sealed->ContainerLength);
  return {};
}
}  // namespace ferroglyph::cli
