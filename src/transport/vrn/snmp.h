// Snmp: the process-wide pipe counters, shared by every session, control
// block, FEC coder and listener. Changed only by atomic adds (the gauges by
// atomic stores). Header-only, so the FEC package moves the same record
// without linking the session.
#pragma once

#include <atomic>
#include <cstdint>

namespace velkor::transport::vrn {

struct Snmp {
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> BytesReceived{0};
  std::atomic<uint64_t> MaxConn{0};
  std::atomic<uint64_t> ActiveOpens{0};
  std::atomic<uint64_t> PassiveOpens{0};
  std::atomic<uint64_t> CurrEstab{0};
  std::atomic<uint64_t> InErrs{0};
  std::atomic<uint64_t> InCsumErrors{0};
  std::atomic<uint64_t> VrnInErrors{0};
  std::atomic<uint64_t> InPkts{0};
  std::atomic<uint64_t> OutPkts{0};
  std::atomic<uint64_t> InSegs{0};
  std::atomic<uint64_t> OutSegs{0};
  std::atomic<uint64_t> InBytes{0};
  std::atomic<uint64_t> OutBytes{0};
  std::atomic<uint64_t> RetransSegs{0};
  std::atomic<uint64_t> FastRetransSegs{0};
  std::atomic<uint64_t> EarlyRetransSegs{0};
  std::atomic<uint64_t> LostSegs{0};
  std::atomic<uint64_t> RepeatSegs{0};
  std::atomic<uint64_t> FECRecovered{0};
  std::atomic<uint64_t> FECErrs{0};
  std::atomic<uint64_t> FECParityShards{0};
  std::atomic<uint64_t> FECShardSet{0};
  std::atomic<uint64_t> FECShardMin{0};
  std::atomic<uint64_t> FECFullShardSet{0};
  std::atomic<uint64_t> RingBufferSndQueue{0};
  std::atomic<uint64_t> RingBufferRcvQueue{0};
  std::atomic<uint64_t> RingBufferSndBuffer{0};
  std::atomic<uint64_t> OOBPackets{0};
};

// The one record of the process.
inline Snmp& DefaultSnmp() {
  static Snmp snmp;
  return snmp;
}

inline void Add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace velkor::transport::vrn
