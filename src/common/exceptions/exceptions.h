// Building, combining and classifying errors.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "common/exceptions/error.h"
#include "common/format/format.h"

namespace velkor::common::exceptions {

namespace detail {
Error MakePlain(std::string text);
Error MakeCause(const Error& cause, std::string message);
Error MakeExtend(const Error& cause, std::string message);
}  // namespace detail

// A plain error whose text is ToString of the values.
template <class... Args>
Error New(const Args&... args) {
  return detail::MakePlain(format::ToString(args...));
}

// "message: cause". The cause must be an error.
template <class... Args>
Error Cause(const Error& cause, const Args&... message) {
  if (!cause) Panic("cause on an nil error");
  return detail::MakeCause(cause, format::ToString(message...));
}

// "cause: message" (the reverse of Cause).
template <class... Args>
Error Extend(const Error& cause, const Args&... message) {
  if (!cause) Panic("extend on an nil error");
  return detail::MakeExtend(cause, format::ToString(message...));
}

// Flattens, drops empty errors and repeated texts; none, one, or a list joined by " | ".
Error Errors(const std::vector<Error>& errors);
inline Error Errors(std::initializer_list<Error> errors) {
  return Errors(std::vector<Error>(errors));
}
template <class... E>
  requires(std::is_same_v<std::remove_cvref_t<E>, Error> && ...)
Error Errors(const E&... errors) {
  return Errors(std::vector<Error>{errors...});
}

std::vector<Error> Expand(const Error& err);
std::vector<Error> ExpandAll(const std::vector<Error>& errors);
Error Append(const Error& err, const Error& other, const std::function<Error(const Error&)>& mapping);

// True when some error in the chain is the target (same object, same errno, or declared equal).
bool Is(const Error& err, const Error& target);
bool IsMulti(const Error& err, std::initializer_list<Error> targets);

bool IsClosed(const Error& err);
bool IsCanceled(const Error& err);
bool IsTimeout(const Error& err);
bool IsClosedOrCanceled(const Error& err);

namespace detail {
template <class T>
bool CastWalk(const Error& err, const T** out) {
  const ErrorImpl* impl = err.Impl();
  if (impl == nullptr) return false;
  if (auto* t = dynamic_cast<const T*>(impl)) {
    *out = t;
    return true;
  }
  if (const Error* next = impl->Unwrap()) return CastWalk(*next, out);
  if (const auto* list = impl->UnwrapList()) {
    for (const auto& member : *list) {
      if (CastWalk(member, out)) return true;
    }
  }
  return false;
}
}  // namespace detail

// The first error in the chain with capability T, or nullptr. The pointer lives
// as long as the error it was found in.
template <class T>
const T* Cast(const Error& err) {
  const T* out = nullptr;
  detail::CastWalk(err, &out);
  return out;
}

}  // namespace velkor::common::exceptions
