// The current user on Windows: their security identifier, and security attributes that give
// only them access. Included only by the *_windows.cpp files.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform::win {

// The current user's security identifier in text form (S-1-5-21-...), from the process token.
Result<std::string> CurrentUserSid();

// Security attributes whose protected access list grants the current user full control and
// nobody else anything; for a directory the grant is inherited by what is created inside it.
class OwnerOnly {
 public:
  OwnerOnly() = default;
  OwnerOnly(OwnerOnly&& o) noexcept : sd_(o.sd_) {
    o.sd_ = nullptr;
    sa_.lpSecurityDescriptor = sd_;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  OwnerOnly& operator=(OwnerOnly&&) = delete;
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* Attributes() { return &sa_; }

 private:
  friend Result<OwnerOnly> OwnerOnlySecurity(bool directory);
  explicit OwnerOnly(PSECURITY_DESCRIPTOR sd) : sd_(sd) { sa_.lpSecurityDescriptor = sd_; }
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

Result<OwnerOnly> OwnerOnlySecurity(bool directory);

}  // namespace ferroglyph::platform::win
