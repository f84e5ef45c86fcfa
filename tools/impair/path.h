// An impaired path for tests and benchmarks: namespaces A and B, each with
// one veth link into namespace R, where a Bridge forwards frames between the
// two links after a delay. A is 10.200.0.1/24, B 10.200.0.2/24. Loss is an
// nftables rule (numgen random) on the input hook of each end, so both
// directions lose the same share.
// Names carry the process id; the destructor removes all three namespaces.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "impair/bridge.h"

namespace velkor::tools::impair {

class Path {
 public:
  static constexpr const char* kAddrA = "10.200.0.1";
  static constexpr const char* kAddrB = "10.200.0.2";

  // prefix: a short tag (at most 6 characters) for the namespace names.
  static Result<std::unique_ptr<Path>> Create(const std::string& prefix, int delay_ms);
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  // Drops percent % of the packets in each direction (0 removes the rule).
  Error SetLoss(int percent);
  // Runs fn on a new thread inside A or B and waits for it. Sockets made
  // there stay in that namespace, whichever task uses them later.
  void RunInA(const std::function<void()>& fn) const { RunIn(a_, fn); }
  void RunInB(const std::function<void()>& fn) const { RunIn(b_, fn); }
  // The namespaces' names (for `ip netns exec`).
  const std::string& NamespaceA() const { return a_; }
  const std::string& NamespaceB() const { return b_; }
  uint64_t BridgedFrames() const { return bridge_ ? bridge_->Frames() : 0; }
  uint64_t BridgedIPBytes(uint8_t protocol) const { return bridge_ ? bridge_->IPBytes(protocol) : 0; }

 private:
  Path() = default;
  static void RunIn(const std::string& ns, const std::function<void()>& fn);
  std::string a_, r_, b_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace velkor::tools::impair
