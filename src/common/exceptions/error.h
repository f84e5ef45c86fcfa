// Error values. An empty Error means success. Errors are immutable and shared:
// copying one copies a reference, so the hot sentinels (end of stream, closed,
// canceled, would-block) never allocate.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::common::exceptions {

class Error;

// The immutable object behind a non-empty Error. Subclasses add an unwrap
// link, a member list, or one of the capability interfaces below.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
  // Single unwrap: the wrapped cause, or nullptr.
  virtual const Error* Unwrap() const { return nullptr; }
  // List unwrap: the member errors, or nullptr.
  virtual const std::vector<Error>* UnwrapList() const { return nullptr; }
  // Declares equivalence with a target that is not this very object.
  virtual bool Is(const ErrorImpl& target) const { return false; }
};

// Capability: an error that can say whether it is a time-out.
class TimeoutError {
 public:
  virtual ~TimeoutError() = default;
  virtual bool Timeout() const = 0;
};

// Capability: a network error, which reports both flags.
class NetError : public TimeoutError {
 public:
  virtual bool Temporary() const = 0;
};

// Capability: an operating-system error code (errno).
class SysError {
 public:
  virtual ~SysError() = default;
  virtual int Code() const = 0;
};

class [[nodiscard]] Error {
 public:
  using IsErrorValue = void;

  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // True when this holds an error (that is, on failure).
  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
  // For gtest and logging.
  std::string String() const { return impl_ ? impl_->Text() : std::string("<nil>"); }
  const ErrorImpl* Impl() const { return impl_.get(); }
  // Identity: the same error object (sentinels compare this way).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Programming errors stop the program with a fixed text. They throw this type
// so that tests can assert them; a task's entry point turns it into a crash.
class PanicException : public std::logic_error {
 public:
  explicit PanicException(const std::string& text) : std::logic_error(text) {}
};

[[noreturn]] void Panic(std::string_view text);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {    // NOLINT: implicit by design
    if (!err_) Panic("result without value or error");
  }

  bool Ok() const { return value_.has_value(); }
  const Error& Err() const { return err_; }
  T& Value() & {
    if (!value_) Panic("value of a failed result: " + err_.Text());
    return *value_;
  }
  const T& Value() const& {
    if (!value_) Panic("value of a failed result: " + err_.Text());
    return *value_;
  }
  T&& Value() && {
    if (!value_) Panic("value of a failed result: " + err_.Text());
    return std::move(*value_);
  }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T&& operator*() && { return std::move(*this).Value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

// Sentinels. Each call returns the same object.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrNetClosed();         // "use of closed network connection"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrFileClosed();        // "file already closed"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded" (a time-out)
const Error& ErrIOTimeout();         // "i/o timeout" (a time-out, from socket deadlines)
const Error& ErrShortBuffer();       // "short buffer"
const Error& ErrShortWrite();        // "short write"

// Errno as an error; its text is the system's description in lower case.
// Common codes are cached, so this does not allocate for them.
Error Errno(int code);
// The errno of the last failed call, wrapped as "op: description".
Error SyscallError(std::string_view op, int code);

}  // namespace velkor::common::exceptions

namespace velkor {
using common::exceptions::Error;
using common::exceptions::Panic;
using common::exceptions::PanicException;
using common::exceptions::Result;
}  // namespace velkor
