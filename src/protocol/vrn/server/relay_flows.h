// Plainly relayed UDP flows, each user's in a NAT table of its own: a user's
// new flows evict that user's least recently used ones, never another
// user's. Every flow also holds a place in the users' shares of live flows
// (shares.h) from its first datagram until it is gone, its tasks ended
// too: a user churning flows faster than they end is held to its share,
// not to the relay's memory, and when all the places are taken the user
// holding most gives up its oldest. A datagram whose flow gets no place is
// dropped.
//
// Tables are made on a user's first flow and go once empty; one task
// expires the idle flows of them all. NewPacket may run on several tasks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/metadata/addr.h"
#include "common/udpnat2/service.h"
#include "common/uuid/uuid.h"
#include "protocol/vrn/server/shares.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::server {

using common::metadata::Socksaddr;
using common::uuid::UUID;

struct relayFlowLimits {
  uint32_t per_user = common::udpnat2::Service::kDefaultCapacity;  // in a user's table
  size_t live_per_user = 2 * common::udpnat2::Service::kDefaultCapacity;
  size_t live_total = 16 * common::udpnat2::Service::kDefaultCapacity;
};

class relayFlows {
 public:
  relayFlows(std::shared_ptr<common::network::UDPConnectionHandlerEx> handler, common::udpnat2::PrepareFunc prepare,
             runtime::Duration timeout, relayFlowLimits limits = {}, runtime::Clock& clock = runtime::SystemClock());
  ~relayFlows();
  relayFlows(const relayFlows&) = delete;
  relayFlows& operator=(const relayFlows&) = delete;

  void NewPacket(const UUID& user, std::span<const common::io::ConstBytes> data, const Socksaddr& source,
                 const Socksaddr& destination);
  // Closes every flow of every table.
  void Purge();
  // Expires idle flows and lets empty tables go (the sweep task's round).
  void PurgeExpired();

  size_t Flows(const UUID& user);
  size_t Tables();
  size_t Live() const { return live_.held(); }
  // Datagrams dropped because their new flow got no place.
  uint64_t Refused() const { return refused_.load(); }

 private:
  using Table = common::udpnat2::Service;
  struct reclaimed {
    UUID user;
    Socksaddr source, destination;
  };
  std::shared_ptr<Table> tableFor(const UUID& user);  // under mu_
  void closeReclaimed();                             // under mu_

  const std::shared_ptr<common::network::UDPConnectionHandlerEx> handler_;
  const common::udpnat2::PrepareFunc prepare_;
  const runtime::Duration timeout_;
  const relayFlowLimits limits_;
  runtime::Clock& clock_;
  placeShares live_;
  std::atomic<uint64_t> refused_{0};
  std::mutex mu_;  // the tables and each call into them that may add a flow
  std::map<UUID, std::shared_ptr<Table>> tables_;
  std::mutex reclaimed_mu_;
  std::vector<reclaimed> reclaimed_;  // guarded by reclaimed_mu_: flows whose place another user took
  std::shared_ptr<runtime::Signal> stop_ = std::make_shared<runtime::Signal>();
  runtime::Task sweep_;  // last: joined first
};

}  // namespace velkor::protocol::vrn::server
