// Line-oriented front end to the post-quantum code for the cross-check against an independent
// implementation (tests/tooling/pq_crosscheck.mjs). Each input line is a command followed by
// hexadecimal arguments ("-" for an empty one); each output line holds the results in hex, or
// "error <message>".
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "accumulated.h"
#include "base/bytes.h"
#include "crypt/pq/mldsa.h"
#include "crypt/pq/mlkem.h"

namespace {

using namespace ferroglyph;
using namespace ferroglyph::pq;

// An empty value becomes "-", so that the fields of a reply can still be told apart by the blanks
// between them.
std::string hex(ByteView b) { return b.empty() ? "-" : HexEncode(b); }

// Runs one command and returns its reply. The vectors a and raw hold the same arguments at the
// same indexes, decoded and as typed. Library failures are returned as "error ..." text; a wrong
// argument count or unknown command throws, and main gives it the same form.
std::string run(const std::string& cmd, const std::vector<Bytes>& a,
                const std::vector<std::string>& raw) {
  auto need = [&](size_t n) {
    if (a.size() != n) throw std::runtime_error(cmd + " takes " + std::to_string(n) + " arguments");
  };
  if (cmd == "kem-keygen") {
    need(1);
    auto k = MLKEMKeyFromSeed(a[0]);
    if (!k) return "error " + k.error().Message();
    return hex(k->Encapsulation) + " " + hex(k->Decapsulation);
  }
  if (cmd == "kem-encaps" || cmd == "kem-encaps-random") {
    need(cmd == "kem-encaps" ? 2 : 1);
    auto e =
        cmd == "kem-encaps" ? MLKEMEncapsulateDeterministic(a[0], a[1]) : MLKEMEncapsulate(a[0]);
    if (!e) return "error " + e.error().Message();
    return hex(e->Ciphertext) + " " + hex(e->Shared);
  }
  if (cmd == "kem-decaps") {
    need(2);
    // The first argument is the seed, not the decapsulation key, so the key is derived afresh for
    // each command.
    auto k = MLKEMKeyFromSeed(a[0]);
    if (!k) return "error " + k.error().Message();
    auto s = MLKEMDecapsulate(*k, a[1]);
    if (!s) return "error " + s.error().Message();
    return hex(*s);
  }
  if (cmd == "dsa-keygen") {
    need(1);
    auto k = MLDSAKeyFromSeed(a[0]);
    if (!k) return "error " + k.error().Message();
    return hex(k->Public) + " " + hex(k->Expanded);
  }
  if (cmd == "dsa-sign" || cmd == "dsa-sign-hedged") {
    need(cmd == "dsa-sign" ? 4 : 3);
    auto k = MLDSAKeyFromSeed(a[0]);
    if (!k) return "error " + k.error().Message();
    // After the seed come message, context and, for dsa-sign only, the signing randomness;
    // dsa-sign-hedged leaves that to the library.
    auto s =
        cmd == "dsa-sign" ? MLDSASignWithRandom(*k, a[1], a[2], a[3]) : MLDSASign(*k, a[1], a[2]);
    if (!s) return "error " + s.error().Message();
    return hex(*s);
  }
  if (cmd == "dsa-verify") {
    need(4);
    return MLDSAVerify(a[0], a[1], a[2], a[3]) ? "1" : "0";
  }
  if (cmd == "kem-accumulate" || cmd == "dsa-accumulate") {
    need(1);
    // The count is decimal and so comes from raw: "10" means ten cases, though a[0] holds the
    // single byte 0x10. Text that is no number makes stoi throw, which main reports.
    const int n = std::stoi(raw[0]);
    return cmd == "kem-accumulate" ? tv::AccumulatedMLKEM(n) : tv::AccumulatedMLDSA(n);
  }
  throw std::runtime_error("unknown command " + cmd);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, word;
    std::vector<Bytes> args;
    std::vector<std::string> raw;
    in >> cmd;
    if (cmd.empty()) continue;
    while (in >> word) {
      raw.push_back(word);
      Bytes b;
      // A word that is not hex still takes its place as an empty argument, keeping args and raw
      // aligned; decimal counts such as "100" pass through here too.
      if (word != "-" && !HexDecode(word, b)) b.clear();
      args.push_back(std::move(b));
    }
    // Catching per line lets the loop go on to the next command after a bad one.
    try {
      std::cout << run(cmd, args, raw) << "\n";
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << "\n";
    }
  }
  return 0;
}
