// Where the machine's own identity lives, and writing identity files only their owner can read.
#pragma once

#include <string>

#include "base/error.h"

namespace ferroglyph::keystore {

// FERROGLYPH_HOME when set and non-empty, else the home directory joined with ".ferroglyph".
Result<std::string> StoreDir();

// FERROGLYPH_IDENTITY when set and non-empty, else "identity.fglykey" in the store (or the older
// "identity" when only that one exists). The path need not exist.
Result<std::string> DefaultIdentityPath();

// Writes text and one line feed to path, mode 0600, refusing an existing file unless force. A
// directory it has to create is made 0700 and restricted; an existing one keeps its rights.
Status WriteIdentityFile(const std::string& path, const std::string& text, bool force);

// The public file that goes with an identity file: ".fglykey" becomes ".fglypub", anything else
// gets ".fglypub" appended.
std::string PublicPathFor(const std::string& identityPath);

// Restricts a file or directory to the current user.
Status restrictToOwner(const std::string& path);

}  // namespace ferroglyph::keystore
