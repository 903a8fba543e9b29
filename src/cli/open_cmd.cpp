// The open command: a container back into the file it holds.
#include "base/format.h"
#include "cli/cli.h"
#include "cli/fileio.h"
#include "cli/seal_flags.h"
#include "cli/seal_ops.h"

namespace ferroglyph::cli {

// The flag pointers hold the parsed values only after Parse, so nothing is dereferenced before it.
// The request is built from the flags next, conflicts over standard input are refused, and only
// then is the container opened and the outcome reported.
Status runOpen(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "open", "-in FILE [-out FILE] [-identity FILE | passphrase flags]");
  auto* in = fs.String("in", "", "container to decrypt (required; - reads standard input)");
  auto* out = fs.String("out", "",
                        "file to write (default: the name stored inside the container); - writes "
                        "standard output, where a damaged or cut container ends in an error after "
                        "the part that authenticated, so the output may then be incomplete");
  OpenFlags of;
  of.registerOn(fs);
  fs.RequiredOperand("in");
  if (auto r = fs.Parse(args); !r) return r;
  auto req = of.request();
  if (!req) return Fail(req.error());
  // Standard input can be consumed once, so the passphrase, the identity's passphrase and the
  // identity itself are each tested: one of them set to "-" would compete with the container for
  // the same bytes.
  if (*in == kStdStream &&
      (of.pass.readsStdin() || of.idPass.readsStdin() || *of.identity == kStdStream)) {
    return Fail(Misuse(
        "-in - takes standard input for the container, which leaves none for a passphrase or an "
        "identity: give those a file or an environment variable"));
  }
  reportsAsideFrom(env, *out);
  // The report takes the name from the result and not from *out, which is empty when the name
  // stored in the container is used.
  auto opened = openSealedFile(env, *in, *req, *out, *of.force);
  if (!opened) {
    adviseExisting(env, opened.error());
    return Fail(opened.error());
  }
  *env.Stdout << fmt::format("Recovered {} ({}) from {}.\n",
                             opened->Path == kStdStream ? "standard output" : opened->Path,
                             humanBytes(static_cast<int64_t>(opened->Payload.Size)),
                             *in == kStdStream ? "standard input" : *in);
  reportSigner(env, opened->Payload);
  return {};
}
}  // namespace ferroglyph::cli
