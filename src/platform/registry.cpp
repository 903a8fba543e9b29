/*
 * Defines the one error value that stands for a missing registry key.
 */
#include "platform/registry.h"

namespace ferroglyph::platform {

const Error ErrKeyNotFound = Error::Kind("registry: key not found");

}  // namespace ferroglyph::platform
