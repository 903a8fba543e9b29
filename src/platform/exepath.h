// Where the running program's own executable lives.
#pragma once

#include <string>

#include "base/error.h"

namespace ferroglyph::platform {

// The absolute path of this process's executable (/proc/self/exe on Linux, GetModuleFileNameW
// on Windows).
Result<std::string> ExecutablePath();

}  // namespace ferroglyph::platform
