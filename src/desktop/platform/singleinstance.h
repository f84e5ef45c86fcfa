// Single-instance control: the first process of a user takes a lock and
// listens on a Unix socket beside it; a later one finds the lock held, hands
// its arguments over the socket and ends. Both live in $XDG_RUNTIME_DIR
// (else a 0700 folder of ours under the temporary folder), named after the
// application id ("com.velkor").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::desktop::platform {

// The argument frame on the socket: a 4-byte big-endian length of what
// follows, a 4-byte count, then per argument a 4-byte length and its bytes.
inline constexpr size_t kMaxArgsFrame = 64 << 10;
inline constexpr size_t kMaxArgs = 256;
std::string EncodeArgs(const std::vector<std::string>& args);
// The arguments of one whole frame (length prefix included).
Result<std::vector<std::string>> DecodeArgs(std::string_view frame);

// The folder the lock and socket live in; created 0700 when it is ours.
Result<std::string> RuntimeDir();

class SingleInstance {
 public:
  using SecondFunc = std::function<void(std::vector<std::string> args)>;
  ~SingleInstance();

  // First process: the lock is held and on_second runs (on a task of its
  // own) for every later launch's arguments; the result is the holder.
  // Later process: the arguments are handed over and the result is null.
  // dir empty: RuntimeDir().
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const std::vector<std::string>& args,
                                                         SecondFunc on_second, std::string dir = "");

 private:
  SingleInstance() = default;
  void Serve();

  SecondFunc on_second_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace velkor::desktop::platform
