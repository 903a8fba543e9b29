#include "platform/process.h"

namespace ferroglyph::platform {

const Error ErrCancelled = Error::Kind("operation cancelled");

Status CancelToken::Err() const {
  if (Cancelled()) return Fail(ErrCancelled);
  return {};
}

}  // namespace ferroglyph::platform
