// The receiving half of the pipe's forward error correction. Frames are
// collected per group (id / S); once a group holds D frames its lost data
// frames are rebuilt. Only the newest 4 groups are held. While the received
// types do not fit D and P, frames are not stored and auto-tuning looks for
// the sender's values. Used under the session's mutex by its receiving task.
#pragma once

#include <bitset>
#include <map>
#include <memory>
#include <vector>

#include "common/buf/buffer.h"
#include "transport/vrn/fec/autotune.h"
#include "transport/vrn/fec/frame.h"
#include "transport/vrn/fec/reedsolomon.h"

namespace velkor::transport::vrn::fec {

// The frames received for one group, each a pooled copy; marks holds their
// positions (id mod S), which identify the ids inside the group.
struct ShardHeap {
  std::vector<common::buf::BufferPtr> frames;
  std::bitset<256> marks;
  size_t Len() const { return frames.size(); }
};

class FECDecoder {
 public:
  // Null when data <= 0, parity <= 0, data + parity > 256, or the coder
  // cannot be made.
  static std::unique_ptr<FECDecoder> New(int data, int parity, Snmp* counters = &DefaultSnmp());

  // frame starts at the FEC header. Returns the rebuilt data frames, each
  // without its 6-byte header (it starts with the size field) and as long as
  // the longest frame of its group; dropping a handle returns it to the pool.
  std::vector<common::buf::BufferPtr> Decode(ConstBytes frame);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  uint32_t paws() const { return paws_; }
  bool ShouldTune() const { return should_tune_; }
  size_t GroupsHeld() const { return shard_set_.size(); }

 private:
  FECDecoder() = default;
  bool Reset(int data, int parity);
  void DiscardShards();
  std::vector<common::buf::BufferPtr> Rebuild(ShardHeap& heap);

  int data_ = 0;
  int parity_ = 0;
  int shards_ = 0;
  uint32_t paws_ = 0;
  std::map<uint32_t, ShardHeap> shard_set_;
  uint32_t newest_shard_id_ = 0;
  std::vector<Bytes> decode_cache_;
  std::vector<uint8_t> flag_cache_;
  std::unique_ptr<ReedSolomon> codec_;
  AutoTune auto_tune_;
  bool should_tune_ = false;
  Snmp* counters_ = nullptr;
};

}  // namespace velkor::transport::vrn::fec
