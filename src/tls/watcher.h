// Watches files through inotify on the folders that hold them and reports a
// changed file once 100 ms pass without another change to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "runtime/clock.h"

namespace velkor::tls::internal {

inline constexpr runtime::Duration kSettleTime = std::chrono::milliseconds(100);

class FileWatcher {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // The callback runs on a task of its own, one call at a time, never after
  // Close returned. The settle time runs on clock.
  static Result<std::unique_ptr<FileWatcher>> Start(const std::vector<std::string>& paths, Callback callback,
                                                    runtime::Clock& clock = runtime::SystemClock());
  ~FileWatcher();
  void Close();
  // Changes seen so far (before settling); for tests.
  uint64_t Events() const;

  struct State;

 private:
  explicit FileWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velkor::tls::internal
