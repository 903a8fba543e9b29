// The passphrase sources on any bytes: read from standard input ("-") and from an environment
// variable, for sealing and for opening. Whatever comes back is what was given,
// without its final line ends, and meets the length rules; a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cli/env.h"
#include "cli/passphrase.h"

using namespace ferroglyph;
using namespace ferroglyph::cli;

namespace {

void check(const PassphraseSource& src, Env& env, const std::string& given, bool trims) {
  auto r = src.resolve(env, "Passphrase: ");
  if (!r) {
    if (r.error().Message().empty()) std::abort();
    return;
  }
  std::string want = given;
  if (trims) {
    while (!want.empty() && (want.back() == '\r' || want.back() == '\n')) want.pop_back();
  }
  if (r->str() != want || r->str().empty()) std::abort();
  if (src.confirm && r->str().size() < 8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool confirm = data[0] & 1;
  const std::string given(reinterpret_cast<const char*>(data + 1), size - 1);

  std::ostringstream out, err;
  std::istringstream in(given);
  Env env;
  env.Stdout = &out;
  env.Stderr = &err;
  env.Stdin = &in;

  PassphraseSource fromStdin;
  fromStdin.file = "-";
  fromStdin.confirm = confirm;
  check(fromStdin, env, given, true);

  // The environment cannot hold a NUL; the text up to the first one is what it gets.
  const std::string envText = given.substr(0, given.find('\0'));
  setenv("FG_FUZZ_PASSPHRASE", envText.c_str(), 1);
  PassphraseSource fromEnv;
  fromEnv.env = "FG_FUZZ_PASSPHRASE";
  fromEnv.confirm = confirm;
  check(fromEnv, env, envText, false);
  return 0;
}
