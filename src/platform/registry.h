// The current user's part of the Windows registry (HKEY_CURRENT_USER), reduced to the few
// operations that file associations need: create a key, set a text value, open a key and read
// its default value, close it, delete a key. Paths are relative to HKEY_CURRENT_USER, with
// backslashes, in UTF-8.
//
// Registry is an interface so that the logic built on it can run against an in-memory
// registry in tests. UserRegistry() gives the system's own, or null on a system that has no
// registry (there, associations live in the desktop's data directory instead).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace ferroglyph::platform {

// Deleting or opening a key that does not exist.
extern const Error ErrKeyNotFound;

class Registry {
 public:
  // An open key; valid until CloseKey.
  using Key = std::uintptr_t;

  virtual ~Registry() = default;

  // Opens `path` for setting values, creating it and any missing parent keys.
  virtual Result<Key> CreateKey(const std::string& path) = 0;
  // Sets a text value (REG_SZ); an empty name is the key's default value.
  virtual Status SetString(Key key, const std::string& name, const std::string& value) = 0;
  // Opens an existing key for reading values; ErrKeyNotFound when there is none.
  virtual Result<Key> OpenKey(const std::string& path) = 0;
  // The text of the key's default value.
  virtual Result<std::string> ReadDefault(Key key) = 0;
  virtual void CloseKey(Key key) = 0;
  // Removes one key. A key that still has subkeys stays and gives an error; a key that does
  // not exist gives ErrKeyNotFound.
  virtual Status DeleteKey(const std::string& path) = 0;
};

// The registry under HKEY_CURRENT_USER, or null where the system has none.
std::unique_ptr<Registry> UserRegistry();

// Tells the desktop shell that file associations changed, so that icons and default actions
// are picked up without a restart. Does nothing where there is no such notice.
void NotifyAssociationsChanged();

}  // namespace ferroglyph::platform
