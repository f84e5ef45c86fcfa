// Decode: sample for auto-tuning, check the type against the id's position,
// store a pooled copy in its group, rebuild once the group holds D frames,
// then prune groups more than 3 behind the newest. The decoder owns every
// stored copy; rebuilt frames are handed to the caller.
#include "transport/vrn/fec/decoder.h"

#include <cstring>

#include "transport/vrn/fec/encoder.h"

namespace velkor::transport::vrn::fec {

namespace buf = common::buf;

std::unique_ptr<FECDecoder> FECDecoder::New(int data, int parity, Snmp* counters) {
  // Positions run from 0 to D + P - 1, so 256 is the most that marks can hold.
  if (data <= 0 || parity <= 0 || data + parity > 256) return nullptr;
  std::unique_ptr<FECDecoder> d(new FECDecoder());
  d->counters_ = counters;
  if (!d->Reset(data, parity)) return nullptr;
  return d;
}

bool FECDecoder::Reset(int data, int parity) {
  // The codec is made first, so a failed Reset leaves the old values and the held groups as they
  // were.
  auto codec = ReedSolomon::New(data, parity);
  if (!codec.Ok()) return false;
  codec_ = std::move(*codec);
  data_ = data;
  parity_ = parity;
  shards_ = data + parity;
  paws_ = Paws(shards_);
  shard_set_.clear();
  decode_cache_.assign(static_cast<size_t>(shards_), Bytes());
  flag_cache_.assign(static_cast<size_t>(shards_), 0);
  return true;
}

std::vector<buf::BufferPtr> FECDecoder::Decode(ConstBytes frame) {
  std::vector<buf::BufferPtr> out;
  auto checked = FECPacket::Checked(frame);
  if (!checked.Ok()) {
    counters_->InErrs.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  const FECPacket& pkt = *checked;
  const uint32_t id = pkt.seqid();
  const uint16_t type = pkt.flag();
  auto_tune_.Sample(type == kTypeData, id);
  // Senders wrap their ids at paws_. With S = 13 that is 4294967287, and the nine ids from there
  // up make no whole group.
  if (id >= paws_) return out;

  const int pos = static_cast<int>(id % static_cast<uint32_t>(shards_));
  if ((pos < data_ && type != kTypeData) || (pos >= data_ && type != kTypeParity)) should_tune_ = true;

  if (should_tune_) {
    // A run counts only when both its ends were seen. For a 4+1 sender received from id 0, ids 0
    // to 3 show no start, so D = 4 comes from ids 5 to 8 once id 9 has arrived, and P = 1 comes
    // from id 4.
    int d = auto_tune_.FindPeriod(true);
    int p = auto_tune_.FindPeriod(false);
    if (d > 0 && p > 0 && d + p < 256) {
      if (d == data_ && p == parity_) {
        should_tune_ = false;
      } else if (Reset(d, p)) {
        should_tune_ = false;
      }
    }
    return out;
  }

  const uint32_t group = id / static_cast<uint32_t>(shards_);
  auto it = shard_set_.find(group);
  if (it == shard_set_.end()) {
    it = shard_set_.emplace(group, ShardHeap{}).first;
    counters_->FECShardSet.fetch_add(1, std::memory_order_relaxed);
  }
  ShardHeap& heap = it->second;
  // A repeated position must not count towards D, or Rebuild would run with too few distinct
  // shards.
  if (!heap.marks.test(static_cast<size_t>(pos))) {
    if (type == kTypeParity) counters_->FECParityShards.fetch_add(1, std::memory_order_relaxed);
    buf::BufferPtr copy = buf::NewSize(kMaxDatagram);
    std::memcpy(copy->Extend(frame.size()).data(), frame.data(), frame.size());
    heap.frames.push_back(std::move(copy));
    heap.marks.set(static_cast<size_t>(pos));
    // Runs before DiscardShards, which may erase the very group that heap refers to.
    if (static_cast<int>(heap.Len()) >= data_) out = Rebuild(heap);

    // Scaling by S turns the group distance into an id distance that wraps at 32 bits. With S =
    // 13, group 0 following the last group 330382098 gives -4294967274, which is 22 modulo 2^32,
    // so group 0 counts as newer.
    if (static_cast<int32_t>((group - newest_shard_id_) * static_cast<uint32_t>(shards_)) > 0) {
      newest_shard_id_ = group;
      Set(counters_->FECShardMin, group);
    }
    DiscardShards();
  }
  return out;
}

std::vector<buf::BufferPtr> FECDecoder::Rebuild(ShardHeap& heap) {
  std::vector<buf::BufferPtr> out;
  std::fill(decode_cache_.begin(), decode_cache_.end(), Bytes());
  std::fill(flag_cache_.begin(), flag_cache_.end(), 0);
  // Keeps the copies alive until return, as decode_cache_ only points into them. The emptied group
  // stays in the map and collects later frames from nothing.
  std::vector<buf::BufferPtr> taken = std::move(heap.frames);
  heap.frames.clear();
  heap.marks.reset();

  size_t longest = 0;
  int data_present = 0;
  std::vector<size_t> lens(static_cast<size_t>(shards_), 0);
  for (auto& f : taken) {
    auto bytes = f->Bytes();
    const int pos = static_cast<int>(LoadU32(bytes.data()) % static_cast<uint32_t>(shards_));
    const size_t len = bytes.size() - kFrameHeaderSize;
    decode_cache_[static_cast<size_t>(pos)] = Bytes(bytes.data() + kFrameHeaderSize, len);
    lens[static_cast<size_t>(pos)] = len;
    flag_cache_[static_cast<size_t>(pos)] = 1;
    // If a data frame is missing, at least one of the D frames is parity, which the encoder made
    // as long as its group's longest data frame. So longest is then the length the parity was
    // computed over.
    if (len > longest) longest = len;
    if (pos < data_) data_present++;
  }
  if (data_present == data_) {
    counters_->FECFullShardSet.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  std::vector<buf::BufferPtr> fresh;
  // The codec needs shards of one length. Missing data shards get a new buffer for it to fill,
  // while missing parity stays empty because only data is wanted.
  for (int i = 0; i < shards_; i++) {
    const size_t si = static_cast<size_t>(i);
    if (flag_cache_[si]) {
      // Copies hold up to 1,500 bytes, so the zero padding fits.
      uint8_t* p = decode_cache_[si].data();
      std::memset(p + lens[si], 0, longest - lens[si]);
      decode_cache_[si] = Bytes(p, longest);
    } else if (i < data_) {
      buf::BufferPtr b = buf::NewSize(kMaxDatagram);
      decode_cache_[si] = b->Extend(longest);
      fresh.push_back(std::move(b));
    } else {
      decode_cache_[si] = Bytes();
    }
  }
  if (Error err = codec_->ReconstructData(decode_cache_, flag_cache_)) {
    counters_->FECErrs.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  counters_->FECRecovered.fetch_add(fresh.size(), std::memory_order_relaxed);
  return fresh;
}

void FECDecoder::DiscardShards() {
  for (auto it = shard_set_.begin(); it != shard_set_.end();) {
    // With S = 5 and newest group 4, group 1 is 15 ids behind and stays, while group 0 is 20
    // behind and goes.
    const int32_t behind = static_cast<int32_t>((newest_shard_id_ - it->first) * static_cast<uint32_t>(shards_));
    // Wrap-around order is not transitive: ids from the wire can leave a
    // group "ahead" of the newest, where nothing would ever prune it. In
    // order no group is ahead, so dropping those changes nothing there.
    if (behind > 3 * shards_ || behind < 0) {
      it = shard_set_.erase(it);
    } else {
      ++it;
    }
  }
  Set(counters_->FECShardSet, shard_set_.size());
}

}  // namespace velkor::transport::vrn::fec
