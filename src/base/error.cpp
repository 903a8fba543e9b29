/*
 * Chains errors through shared copies of their causes, and recognises kinds by an identity
 * pointer, not by text.
 */
#include "base/error.h"

namespace ferroglyph {

Error Error::Kind(std::string message) {
  Error e(std::move(message));
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Narrower(const Error& parent) {
  Error e = Kind(parent.msg_);
  e.cause_ = std::make_shared<const Error>(parent);
  return e;
}

Error Error::Wrap(const Error& cause, std::string message) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(const Error& kind) const {
  // Errors without a kind have a null id_, and two nulls would compare equal below.
  if (!kind.id_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == kind.id_) return true;
  }
  return false;
}

}  // namespace ferroglyph
