// The sending half of the pipe's forward error correction. Every D data
// datagrams are followed by P parity frames, provided the group's last
// datagram came within the continuity limit of the one before it; the ids
// stay aligned to groups either way. Used by one send stage only.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "transport/vrn/fec/frame.h"
#include "transport/vrn/fec/reedsolomon.h"
#include "runtime/clock.h"

namespace velkor::transport::vrn::fec {

// The largest multiple of the shard count that is not above 0xFFFFFFFF.
uint32_t Paws(int shard_count);

class FECEncoder {
 public:
  // Null when data <= 0, parity <= 0 or the coder cannot be made.
  // header_offset is the cipher header's length in front of the FEC header.
  static std::unique_ptr<FECEncoder> New(int data, int parity, size_t header_offset,
                                         runtime::Clock* clock = &runtime::SystemClock(),
                                         Snmp* counters = &DefaultSnmp());

  // datagram is a whole outgoing datagram of L bytes with room for the
  // cipher header in front: the FEC header is written into it. Returns the
  // parity frames (each with the same room in front), or none; they are the
  // encoder's own buffers, valid until the next call.
  std::span<const Bytes> Encode(Bytes datagram, runtime::Duration continuity_limit);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  uint32_t Next() const { return next_; }
  uint32_t paws() const { return paws_; }
  size_t HeaderOffset() const { return header_offset_; }
  // For tests: where the next id starts.
  void SetNext(uint32_t next) { next_ = next % paws_; }

 private:
  FECEncoder() = default;
  void Advance(uint32_t n) { next_ = static_cast<uint32_t>((static_cast<uint64_t>(next_) + n) % paws_); }

  int data_ = 0;
  int parity_ = 0;
  int shards_ = 0;
  uint32_t paws_ = 0;
  uint32_t next_ = 0;
  int shard_count_ = 0;
  size_t max_size_ = 0;
  size_t header_offset_ = 0;
  size_t payload_offset_ = 0;
  int64_t ts_latest_ms_ = 0;
  std::vector<std::array<uint8_t, kMaxDatagram>> cache_;
  std::vector<size_t> lens_;
  std::vector<Bytes> encode_cache_;
  std::vector<Bytes> out_;
  std::unique_ptr<ReedSolomon> codec_;
  runtime::Clock* clock_ = nullptr;
  Snmp* counters_ = nullptr;
};

}  // namespace velkor::transport::vrn::fec
