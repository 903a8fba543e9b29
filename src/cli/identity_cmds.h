// Identity resolution shared by the commands: recipients, openers and signers named by their
// text form or by a file that holds one, and the machine's own identity.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/env.h"
#include "cli/passphrase.h"
#include "crypt/identity.h"

namespace ferroglyph::cli {

// The public file beside an identity file: ".fglykey" becomes ".fglypub", anything else gets
// ".fglypub" appended.
std::string publicPathBeside(const std::string& identityPath);

// The public file beside the machine's default identity, which must exist.
Result<std::string> cheminPublicDeLaMachine();

Result<crypt::PublicIdentity> resolveRecipient(const std::string& text);

// A private identity from its text, from the file the text names, or (text empty) from the
// machine's store; locked files are unlocked with the source (or the console).
Result<crypt::PrivateIdentity> resolveIdentity(Env& env, const std::string& text,
                                               const passphraseSource* source);

// (yes, answered)
std::pair<bool, bool> oui(Env& env, const std::string& question);

void zero(SecureString& s);

}  // namespace ferroglyph::cli
