// The raw-handle contract: direct system calls on the descriptor behind a
// connection, with the connection's readiness wait, deadlines and Close.
#pragma once

#include <type_traits>
#include <utility>

#include "common/exceptions/error.h"

namespace velkor::common::socket {

// A non-owning reference to a callable; it must outlive the call it is
// passed to. Cheaper than std::function on the read path.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class RawConn {
 public:
  virtual ~RawConn() = default;
  // Runs fn with the descriptor (for socket options and the like).
  virtual Error Control(FunctionRef<void(int fd)> fn) = 0;
  // Calls fn with the descriptor; each time it answers false, waits until
  // the socket is readable (honouring the read deadline) and calls it again.
  // Returns when fn answers true, or ErrNetClosed / ErrIOTimeout.
  virtual Error Read(FunctionRef<bool(int fd)> fn) = 0;
  // The same for writing.
  virtual Error Write(FunctionRef<bool(int fd)> fn) = 0;
};

// Offered by connections that have a system socket behind them.
class SyscallConn {
 public:
  virtual ~SyscallConn() = default;
  // The raw connection, or an error when there is none (closed).
  virtual Result<RawConn*> SyscallConnection() = 0;
};

}  // namespace velkor::common::socket
