/*
 * Takes TMPDIR only when it is an absolute path, else /tmp.
 */
#include <cstdlib>

#include "platform/tempdir.h"

namespace ferroglyph::platform {

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t == '/') return t;
  return "/tmp";
}

}  // namespace ferroglyph::platform
