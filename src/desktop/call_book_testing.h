// The calls a test's fakes of coordinator roles took, in the order they
// came: one book shared by the fakes of a test, so a test reads the calls
// across roles as one list.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::desktop::testing {

class CallBook {
 public:
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace velkor::desktop::testing
