// Works out a sender's D and P from the pattern of received frame types: a
// ring of the last 258 (type, id) samples, and the length of the first
// complete run of one type among consecutive ids.
#pragma once

#include <array>
#include <cstdint>

namespace velkor::transport::vrn::fec {

class AutoTune {
 public:
  static constexpr int kSamples = 258;

  // bit: true for a data frame.
  void Sample(bool bit, uint32_t seq);
  // The run length of the wanted kind, or -1 (too few samples, a gap in
  // the ids, or no complete run).
  int FindPeriod(bool bit);
  int Count() const { return count_; }

 private:
  struct Pulse {
    bool bit = false;
    uint32_t seq = 0;
  };
  std::array<Pulse, kSamples> pulses_{};
  std::array<Pulse, kSamples> sort_cache_{};
  int head_ = 0;
  int tail_ = 0;
  int count_ = 0;
};

}  // namespace velkor::transport::vrn::fec
