// Error values: a message, an optional cause, and for the fixed kinds an identity that Is()
// finds anywhere along the chain of causes.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

namespace ferroglyph {

class Error {
 public:
  // An error with a plain message and no kind.
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A fixed error kind: a distinct identity with a fixed text. Copies share the identity.
  static Error Kind(std::string message);
  // A narrower kind of `parent`: the same text, and Is() finds both identities in it.
  static Error Narrower(const Error& parent);

  // An error whose message is `message` (which already contains the cause's text where the
  // format asked for it) and whose cause is `cause`, so Is() sees through it.
  static Error Wrap(const Error& cause, std::string message);

  const std::string& Message() const { return msg_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error along its chain of causes has the identity of `kind`.
  bool Is(const Error& kind) const;

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> id_;
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

// A plain error from a format.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// A wrapping error: the format's argument 0 is the cause's message, followed by `a`.
// "{}: {} frame bytes" puts the cause first; "fec: encoding block {1}: {0}" puts it last.
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<const std::string&, A...> f, A&&... a) {
  return Error::Wrap(cause, fmt::format(f, cause.Message(), std::forward<A>(a)...));
}

// Shorthand for returning an error from a function that returns Result or Status.
inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }

}  // namespace ferroglyph

template <>
struct fmt::formatter<ferroglyph::Error> : fmt::formatter<std::string_view> {
  auto format(const ferroglyph::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
