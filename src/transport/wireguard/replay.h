// The receive counter window (RFC 6479 ring of bit blocks): a counter is
// accepted once, and only while it lies within the window behind the
// highest seen. Not locked: the keypair's receive path holds its lock.
#pragma once

#include <array>
#include <cstdint>

namespace velkor::transport::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * kBlockBits;  // 8128

  void Reset();
  // True (and recorded) when counter is below limit, new and in the window.
  bool Validate(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace velkor::transport::wireguard
