// Environment variables, as UTF-8 text on every system.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace ferroglyph::platform {

// The variable's value (possibly empty), or nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// Sets the variable for this process, replacing any value it had: GetEnv sees it at once and
// the children started from now on inherit it. An empty value is a value (GetEnv gives ""), not
// an unset variable. A name that is empty or holds '=' is refused: "setenv <name>: <reason>".
Status SetEnv(const std::string& name, const std::string& value);

// Removes the variable from this process's environment; removing an unset one is not an error.
// Errors read "unsetenv <name>: <reason>".
Status UnsetEnv(const std::string& name);

}  // namespace ferroglyph::platform
