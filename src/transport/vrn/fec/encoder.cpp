/*
 * Numbers outgoing datagrams and computes parity over each group of D. Encode writes the header
 * and size into the caller's datagram, copies its payload into cache_, and on the D-th call pads
 * the copies and runs the codec. The first D slots of cache_ hold data, the other P hold parity. A
 * full group moves next_ on by D + P even without parity, because the decoder derives group and
 * position from the id alone.
 */
#include "transport/vrn/fec/encoder.h"

#include <chrono>
#include <cstring>

#include "common/exceptions/error.h"

namespace velkor::transport::vrn::fec {

// Wrapping ids at a multiple of S keeps id % S equal to the position in the group. For 13 shards,
// 13 * 330382099 = 4294967287.
uint32_t Paws(int shard_count) {
  const uint64_t s = static_cast<uint64_t>(shard_count);
  return static_cast<uint32_t>(s * (0xFFFFFFFFull / s));
}

std::unique_ptr<FECEncoder> FECEncoder::New(int data, int parity, size_t header_offset, runtime::Clock* clock,
                                            Snmp* counters) {
  if (data <= 0 || parity <= 0) return nullptr;
  auto codec = ReedSolomon::New(data, parity);
  if (!codec.Ok()) return nullptr;
  if (header_offset + kFrameHeaderSizePlus2 > kMaxDatagram) return nullptr;
  std::unique_ptr<FECEncoder> e(new FECEncoder());
  e->data_ = data;
  e->parity_ = parity;
  e->shards_ = data + parity;
  e->paws_ = Paws(e->shards_);
  e->header_offset_ = header_offset;
  e->payload_offset_ = header_offset + kFrameHeaderSize;
  e->cache_.assign(static_cast<size_t>(e->shards_), {});
  e->lens_.assign(static_cast<size_t>(e->shards_), 0);
  e->encode_cache_.resize(static_cast<size_t>(e->shards_));
  e->out_.resize(static_cast<size_t>(parity));
  e->codec_ = std::move(*codec);
  e->clock_ = clock;
  e->counters_ = counters;
  return e;
}

std::span<const Bytes> FECEncoder::Encode(Bytes datagram, runtime::Duration continuity_limit) {
  const size_t len = datagram.size();
  if (len < payload_offset_ + 2 || len > kMaxDatagram) Panic("fec: datagram outside the frame limits");
  PutFrameHeader(datagram.subspan(header_offset_), next_, kTypeData);
  Advance(1);
  // The size counts its own two bytes, so a payload of 10 gives 12. The parity covers it too,
  // which lets the receiver cut the padding off a rebuilt frame.
  StoreU16(datagram.data() + payload_offset_, static_cast<uint16_t>(len - payload_offset_));

  auto& slot = cache_[static_cast<size_t>(shard_count_)];
  std::memcpy(slot.data() + payload_offset_, datagram.data() + payload_offset_, len - payload_offset_);
  lens_[static_cast<size_t>(shard_count_)] = len;
  shard_count_++;
  if (len > max_size_) max_size_ = len;

  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Wall().time_since_epoch()).count();
  const int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(continuity_limit).count();
  std::span<const Bytes> result;
  if (shard_count_ == data_) {
    if (now - ts_latest_ms_ < limit) {
      for (int i = 0; i < data_; i++) {
        auto& s = cache_[static_cast<size_t>(i)];
        // The slot may still hold bytes of an earlier, longer datagram. The receiver pads with
        // zeros, so the parity must be computed over zeros as well.
        std::memset(s.data() + lens_[static_cast<size_t>(i)], 0, max_size_ - lens_[static_cast<size_t>(i)]);
      }
      for (int i = 0; i < shards_; i++) {
        encode_cache_[static_cast<size_t>(i)] =
            Bytes(cache_[static_cast<size_t>(i)].data() + payload_offset_, max_size_ - payload_offset_);
      }
      if (Error err = codec_->Encode(encode_cache_)) {
        counters_->FECErrs.fetch_add(1, std::memory_order_relaxed);
        Advance(static_cast<uint32_t>(parity_));
      } else {
        for (int p = 0; p < parity_; p++) {
          auto& s = cache_[static_cast<size_t>(data_ + p)];
          PutFrameHeader(Bytes(s.data() + header_offset_, kFrameHeaderSize), next_, kTypeParity);
          Advance(1);
          out_[static_cast<size_t>(p)] = Bytes(s.data(), max_size_);
        }
        result = out_;
      }
    } else {
      // With 3+2, a late third datagram has id 2 and the next group still starts at 5.
      Advance(static_cast<uint32_t>(parity_));
    }
    shard_count_ = 0;
    max_size_ = 0;
  }
  ts_latest_ms_ = now;
  return result;
}

}  // namespace velkor::transport::vrn::fec
