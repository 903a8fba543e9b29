// The current user, their home directory, and files only they may read.
#pragma once

#include <string>

#include "base/error.h"

namespace ferroglyph::platform {

// The user's home directory (HOME, or the password database where HOME is unset).
Result<std::string> HomeDir();

// Restricts a file or directory to the current user: on POSIX, modes 0600 (files) and 0700
// (directories), refusing a path that another user owns.
Status RestrictToOwner(const std::string& path);

}  // namespace ferroglyph::platform
