// The current user, their home directory, and files only they may read.
#pragma once

#include <string>

#include "base/error.h"

namespace ferroglyph::platform {

// The user's home directory: HOME, or the password database where HOME is unset; on Windows
// the profile directory as the system reports it.
Result<std::string> HomeDir();

// Restricts a file or directory to the current user: on POSIX, modes 0600 (files) and 0700
// (directories), refusing a path that another user owns; on Windows, icacls from the system
// directory run five times (inheritance made explicit, Administrators, SYSTEM and Users
// removed, full control granted to the user's security identifier), where only a failure of
// the last run counts: "icacls [/grant:r *<SID>:(F)]: <failure>: <output>".
Status RestrictToOwner(const std::string& path);

}  // namespace ferroglyph::platform
