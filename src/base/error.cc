/*
 * Builds errors and searches their chains, walking from the outermost error through each cause
 * until a code or kind matches or the chain ends.
 */
#include "base/error.h"

#include <cstring>

namespace base {

Error Error::FromErrno(int errnum) {
  std::error_code code(errnum, std::generic_category());
  return Error(code.message(), code);
}

std::error_code Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

// The new error gets no code or kind of its own; Code and Is find them through the cause.
Error Wrap(Error cause, std::string_view context) {
  Error wrapped(fmt::format("{}: {}", context, cause.message_));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

bool Is(const Error& err, std::errc condition) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    std::error_code code = e->Code();
    if (code && code == condition) return true;
  }
  return false;
}

}  // namespace base
