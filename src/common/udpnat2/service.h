// The UDP NAT table: turns single datagrams, each with a source and a
// destination, into one virtual packet connection per flow. The first
// datagram of a pair asks the prepare callback whether to accept the flow and
// where replies go; an accepted flow gets its connection handler started on a
// task of its own, and later datagrams of the pair are queued on the flow or
// handed to the packet handler its user attached.
//
// Flows live in a fixed-capacity hashed LRU (synced, or sharded for a table
// fed from many threads) whose entries expire after the idle time-out, swept
// by one task on a ticker (a quarter of the time-out, at most a second), or
// by the table's owner; a flow that leaves the table for any reason is
// closed.
//
// A datagram dropped because its flow's queue was full is counted
// (QueueDrops) and logged at most once per kDropLogInterval, with the number
// held back since the last line.
//
// Locking: the cache's lock (whole table or one shard) serialises lookups;
// the prepare callback, the flow's construction and the start of its handler
// task run under it. Eviction only raises the flow's closed signal.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <span>

#include "common/fixedlru/cache.h"
#include "common/io/io.h"
#include "common/logger/logger.h"
#include "common/logger/throttle.h"
#include "common/metadata/addr.h"
#include "common/udpnat2/conn.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::common::udpnat2 {

// The prepare callback's answer: whether to accept the flow, the context its
// handler runs under, where its replies go and what to call when it ends.
struct Prepared {
  bool accept = false;
  runtime::Context ctx;
  std::shared_ptr<network::PacketWriter> writer;
  network::CloseHandler on_close;
};
using PrepareFunc = std::function<Prepared(const Socksaddr& source, const Socksaddr& destination, const std::any& user)>;

class Service {
 public:
  // A zero time-out stops the program with "invalid timeout". shared picks
  // the sharded table (many feeding threads), else one synced table.
  // Every new flow goes to handler's NewPacketConnectionEx, on the flow's
  // own task; the flow is a Conn of this package.
  // logger: where queue drops are reported (none when null).
  // capacity: the flows the table holds (a new one beyond evicts the least
  // recently used). own_sweep: false leaves PurgeExpired to the owner (one
  // task for many tables).
  static constexpr runtime::Duration kDropLogInterval = std::chrono::seconds(10);
  static constexpr uint32_t kDefaultCapacity = 1024;
  Service(std::shared_ptr<network::UDPConnectionHandlerEx> handler, PrepareFunc prepare, runtime::Duration timeout, bool shared,
          runtime::Clock& clock = runtime::SystemClock(), std::shared_ptr<logger::Logger> logger = nullptr,
          uint32_t capacity = kDefaultCapacity, bool own_sweep = true);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Delivers one datagram made of the given ranges.
  void NewPacket(std::span<const io::ConstBytes> data, const Socksaddr& source, const Socksaddr& destination,
                 const std::any& user = {});
  // Closes every flow (oldest first within the table or each shard).
  void Purge();
  void PurgeExpired();
  // Closes the pair's flow; false when there is none.
  bool Remove(const Socksaddr& source, const Socksaddr& destination);

  int Len() { return cache_->Len(); }
  // Datagrams dropped because a flow's queue was full.
  uint64_t QueueDrops() const { return queue_drops_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<FlowCache> cache_;
  std::shared_ptr<network::UDPConnectionHandlerEx> handler_;
  PrepareFunc prepare_;
  runtime::Duration timeout_;
  runtime::Clock& clock_;
  std::atomic<uint64_t> queue_drops_{0};
  std::shared_ptr<logger::Logger> logger_;
  logger::Throttle drop_log_;
  std::shared_ptr<runtime::Signal> stop_ = std::make_shared<runtime::Signal>();
  runtime::Task sweep_;  // last: joined first
};

}  // namespace velkor::common::udpnat2
