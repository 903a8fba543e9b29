// Identity resolution shared by the commands: recipients, openers and signers named by their
// text form or by a file that holds one, and the machine's own identity.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/env.h"
#include "cli/passphrase.h"
#include "crypt/identity.h"

namespace ferroglyph::cli {

// The public file beside the machine's default identity, which must exist.
Result<std::string> machinePublicPath();

Result<crypt::PublicIdentity> resolveRecipient(const std::string& text);

// Given when a flag's value is a private identity's text rather than a file that holds one.
inline const Error ErrInlineSecret = Error::Kind(
    "a private identity given on the command line can be read by every user of this machine; "
    "pass the file that holds it, or - to read it from standard input");

// Given when an identity and a passphrase would both be read from standard input.
inline const Error ErrTwoStdinReaders = Error::Kind(
    "an identity read from standard input (-) leaves none for a passphrase: give the "
    "passphrase a file or an environment variable");

// A private identity from the file its argument names, from standard input ("-"), or (text
// empty) from the machine's store; locked ones are unlocked with the source (or the console).
// The identity's text itself is refused (ErrInlineSecret).
Result<crypt::PrivateIdentity> resolveIdentity(Env& env, const std::string& text,
                                               const PassphraseSource* source);

// (yes, answered)
std::pair<bool, bool> oui(Env& env, const std::string& question);

void zero(SecureString& s);

}  // namespace ferroglyph::cli
