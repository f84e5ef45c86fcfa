// Snmp: the process-wide pipe counters, shared by every session, control
// block, FEC coder and listener. The counters bumped per datagram are
// striped: each thread adds to a slot of its own, so the loops of several
// cores never pull one cache line back and forth (four loops adding to one
// line each datagram cost the wider relay its scaling), and a read sums the
// slots. The gauges, and the counts of opens, stay single atomics, a gauge
// written only when it changes. Header-only, so the FEC package moves the
// same record without linking the session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velkor::transport::vrn {

namespace snmp_detail {
inline constexpr size_t kSlots = 16;
// This thread's slot, handed out in turn (threads past kSlots share one).
inline size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}
}  // namespace snmp_detail

class SnmpCounter {
 public:
  void fetch_add(uint64_t n, std::memory_order = std::memory_order_relaxed) {
    slots_[snmp_detail::ThreadSlot()].v.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t load(std::memory_order = std::memory_order_relaxed) const {
    uint64_t sum = 0;
    for (const Slot& s : slots_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> v{0};
  };
  Slot slots_[snmp_detail::kSlots];
};

struct Snmp {
  SnmpCounter BytesSent;
  SnmpCounter BytesReceived;
  std::atomic<uint64_t> MaxConn{0};
  SnmpCounter ActiveOpens;
  SnmpCounter PassiveOpens;
  std::atomic<uint64_t> CurrEstab{0};
  SnmpCounter InErrs;
  SnmpCounter InCsumErrors;
  SnmpCounter VrnInErrors;
  SnmpCounter InPkts;
  SnmpCounter OutPkts;
  SnmpCounter InSegs;
  SnmpCounter OutSegs;
  SnmpCounter InBytes;
  SnmpCounter OutBytes;
  SnmpCounter RetransSegs;
  SnmpCounter FastRetransSegs;
  SnmpCounter EarlyRetransSegs;
  SnmpCounter LostSegs;
  SnmpCounter RepeatSegs;
  SnmpCounter FECRecovered;
  SnmpCounter FECErrs;
  SnmpCounter FECParityShards;
  std::atomic<uint64_t> FECShardSet{0};
  std::atomic<uint64_t> FECShardMin{0};
  SnmpCounter FECFullShardSet;
  std::atomic<uint64_t> RingBufferSndQueue{0};
  std::atomic<uint64_t> RingBufferRcvQueue{0};
  std::atomic<uint64_t> RingBufferSndBuffer{0};
  SnmpCounter OOBPackets;
};

// The one record of the process.
inline Snmp& DefaultSnmp() {
  static Snmp snmp;
  return snmp;
}

inline void Add(SnmpCounter& c, uint64_t n = 1) {
  if (n != 0) c.fetch_add(n);
}
inline void Add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
// A gauge: written only when it changes, so loops that find it as it was
// leave its line shared.
inline void Set(std::atomic<uint64_t>& g, uint64_t v) {
  if (g.load(std::memory_order_relaxed) != v) g.store(v, std::memory_order_relaxed);
}

}  // namespace velkor::transport::vrn
