/*
 * Supplies concrete errors behind Error: fixed sentinels, errno values, and an errno with an
 * operation name in front. Sentinels are compared by object, so each accessor creates its error
 * once and hands out the same reference. Errno errors also compare by code, since a code outside
 * the cached table gets a new object per call. Time-outs among them answer true to both NetError
 * flags, which IsTimeout relies on.
 */
#include "common/exceptions/error.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace velkor::common::exceptions {

void Panic(std::string_view text) { throw PanicException(std::string(text)); }

namespace {

class SentinelError : public ErrorImpl {
 public:
  explicit SentinelError(const char* text) : text_(text) {}
  std::string Text() const override { return text_; }

 private:
  // Not copied, so the text must outlive the error; the string literals passed in do.
  const char* text_;
};

class SentinelTimeout : public SentinelError, public NetError {
 public:
  using SentinelError::SentinelError;
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};

const Error& Sentinel(const Error& e) { return e; }

class ErrnoError : public ErrorImpl, public SysError, public NetError {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  std::string Text() const override {
    char buf[128];
    // GNU strerror_r returns the text it chose.
    std::string s = strerror_r(code_, buf, sizeof buf);
    // Only the first letter changes: "Broken pipe" becomes "broken pipe". The cast matters because
    // tolower is undefined for negative values other than EOF.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  }
  bool Is(const ErrorImpl& target) const override {
    auto* other = dynamic_cast<const ErrnoError*>(&target);
    return other != nullptr && other->code_ == code_;
  }
  int Code() const override { return code_; }
  bool Timeout() const override { return code_ == EAGAIN || code_ == ETIMEDOUT; }
  // Both time-out codes are repeated here because IsTimeout wants both flags. ECONNRESET is
  // temporary without being a time-out.
  bool Temporary() const override {
    return code_ == EINTR || code_ == EMFILE || code_ == ENFILE || code_ == ECONNRESET ||
           code_ == ECONNABORTED || code_ == EAGAIN || code_ == ETIMEDOUT;
  }

 private:
  int code_;
};

class SyscallErrorImpl : public ErrorImpl {
 public:
  SyscallErrorImpl(std::string op, Error cause) : op_(std::move(op)), cause_(std::move(cause)) {}
  std::string Text() const override { return op_ + ": " + cause_.Text(); }
  // Exposes the errno error, so that Is can find the code beneath the operation name.
  const Error* Unwrap() const override { return &cause_; }

 private:
  std::string op_;
  Error cause_;
};

constexpr int kCachedErrno = 134;

}  // namespace

// Never destroyed: detached tasks may still return these while the
// process runs its exit handlers.
#define VELKOR_SENTINEL(name, type, text)                               \
  const Error& name() {                                                 \
    static const Error& e = *new Error(std::make_shared<const type>(text)); \
    return Sentinel(e);                                                 \
  }

VELKOR_SENTINEL(ErrEOF, SentinelError, "EOF")
VELKOR_SENTINEL(ErrUnexpectedEOF, SentinelError, "unexpected EOF")
VELKOR_SENTINEL(ErrNetClosed, SentinelError, "use of closed network connection")
VELKOR_SENTINEL(ErrClosedPipe, SentinelError, "io: read/write on closed pipe")
VELKOR_SENTINEL(ErrFileClosed, SentinelError, "file already closed")
VELKOR_SENTINEL(ErrCanceled, SentinelError, "context canceled")
VELKOR_SENTINEL(ErrDeadlineExceeded, SentinelTimeout, "context deadline exceeded")
VELKOR_SENTINEL(ErrIOTimeout, SentinelTimeout, "i/o timeout")
VELKOR_SENTINEL(ErrShortBuffer, SentinelError, "short buffer")
VELKOR_SENTINEL(ErrShortWrite, SentinelError, "short write")

#undef VELKOR_SENTINEL

Error Errno(int code) {
  // Built on first use. Slot 0 stays an empty Error, which would read as success, so the lookup
  // below leaves it out.
  static const auto& table = *[] {
    auto* t = new std::array<Error, kCachedErrno>;  // never destroyed, as the sentinels
    for (int i = 1; i < kCachedErrno; i++) (*t)[i] = Error(std::make_shared<const ErrnoError>(i));
    return t;
  }();
  if (code > 0 && code < kCachedErrno) return table[code];
  // Zero, negative codes and codes past the table land here, so Errno(0) is a non-empty error and
  // not success.
  return Error(std::make_shared<const ErrnoError>(code));
}

Error SyscallError(std::string_view op, int code) {
  return Error(std::make_shared<const SyscallErrorImpl>(std::string(op), Errno(code)));
}

}  // namespace velkor::common::exceptions
