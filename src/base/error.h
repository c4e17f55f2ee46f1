// Errors as values.
//
// An Error carries the full human-readable message (context prefixes
// included), an optional std::error_code from the OS or a library, an optional
// sentinel kind, and the error it wraps. Layers add a short lower-case context
// with Wrap ("connect to ws://x: dial: connection refused"), and callers test
// for a cause anywhere in the chain with Is.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace base {

// A sentinel error. Identity is the object's address, so declare each one
// once (`inline const ErrorKind ErrNotLive{"viewer: session is not live"};`).
struct ErrorKind {
  std::string_view Text;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}
  // An error of a sentinel kind, whose message is the kind's text.
  explicit Error(const ErrorKind& kind) : message_(kind.Text), kind_(&kind) {}

  // An error from errno, with strerror's text as the message.
  static Error FromErrno(int errnum);
  static Error FromCode(std::error_code code) { return Error(code.message(), code); }

  const std::string& Message() const { return message_; }
  // The code of this error or, when it has none, of the nearest cause that has one.
  std::error_code Code() const;
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // "context: message", keeping this error as the cause.
  friend Error Wrap(Error cause, std::string_view context);

 private:
  std::string message_;
  std::error_code code_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// "context: message", keeping cause inside the new error ("%w").
Error Wrap(Error cause, std::string_view context);

// True when err or any error it wraps is of the given kind.
bool Is(const Error& err, const ErrorKind& kind);
// True when err or any error it wraps carries this condition (std::errc::...).
bool Is(const Error& err, std::errc condition);

template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> context, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(context, std::forward<Args>(args)...));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> text, Args&&... args) {
  return Error(fmt::format(text, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace base

// Errors print as their message, as "%v" does.
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
