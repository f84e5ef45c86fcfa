// Snmp: the process-wide pipe counters, shared by every session, control
// block, FEC coder and listener. The counters bumped per datagram are
// striped: each thread adds to a slot of its own, so the loops of several
// cores never pull one cache line back and forth (four loops adding to one
// line each datagram cost the wider relay its scaling), and a read sums the
// slots. A slot a thread holds alone takes a plain add, no locked one: a
// locked add waits for every load before it, and a datagram's steps load
// one cold session line after another. The gauges, and the counts of
// opens, stay single atomics, a gauge written only when it changes.
// Header-only, so the FEC package moves the same record without linking
// the session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velkor::transport::vrn {

namespace snmp_detail {
// Slots held alone, one a thread while any is free; the one past them is
// shared by the rest, with locked adds.
inline constexpr size_t kOwnSlots = 32;
inline constexpr size_t kShared = kOwnSlots;
inline constexpr size_t kSlots = kOwnSlots + 1;

// The slots no thread holds. Never destroyed: threads end after main.
struct FreeSlots {
  std::mutex mu;
  std::vector<size_t> free;
  FreeSlots() {
    for (size_t i = kOwnSlots; i > 0; i--) free.push_back(i - 1);
  }
};
inline FreeSlots& Free() {
  static FreeSlots* f = new FreeSlots();
  return *f;
}

// This thread's slot: trivially destroyed, so a count made while the
// thread's other objects go still finds it (the shared one by then).
inline thread_local size_t slot_ = ~size_t(0);

// Hands the slot back when its thread ends; its sums stay in it for the
// next holder to add to. What the thread counts after that is shared.
struct SlotHold {
  ~SlotHold() {
    const size_t s = slot_;
    slot_ = kShared;
    if (s >= kOwnSlots) return;
    FreeSlots& f = Free();
    std::lock_guard lock(f.mu);
    f.free.push_back(s);
  }
};

inline size_t Claim() {
  thread_local SlotHold hold;  // its end gives the slot back
  (void)hold;
  FreeSlots& f = Free();
  std::lock_guard lock(f.mu);
  if (f.free.empty()) return slot_ = kShared;
  slot_ = f.free.back();
  f.free.pop_back();
  return slot_;
}

inline size_t ThreadSlot() {
  const size_t s = slot_;
  return s != ~size_t(0) ? s : Claim();
}
}  // namespace snmp_detail

class SnmpCounter {
 public:
  void fetch_add(uint64_t n, std::memory_order = std::memory_order_relaxed) {
    const size_t s = snmp_detail::ThreadSlot();
    std::atomic<uint64_t>& v = slots_[s].v;
    // Only this thread writes its own slot: the read sums see each store whole.
    if (s != snmp_detail::kShared) {
      v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      v.fetch_add(n, std::memory_order_relaxed);
    }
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
