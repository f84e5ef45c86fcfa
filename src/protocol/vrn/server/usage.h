// Usage metering of the relay end: per user id, the bytes relayed for the
// user's connections and the bytes forwarded as an edge, handed out as
// deltas by flush. Counters change only by atomic additions and exchanges,
// so no byte is counted twice or lost between a flush and an addition.
//
// mu_ (read-write) guards the map: lookups and the flush walk take it
// shared, creation and deletion exclusively. Records of users outside the
// user table (named only by edge traffic) are capped; the bytes of further
// outsiders go uncounted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/uuid/uuid.h"

namespace velkor::protocol::vrn::server {

using common::uuid::UUID;

struct usageCounters {
  std::atomic<uint64_t> relayUp{0}, relayDown{0}, edgeUp{0}, edgeDown{0};
  std::atomic<uint32_t> idleFlushes{0};
  std::atomic<bool> outsider{false};  // made for a user outside the table
};

struct UsageDelta {
  UUID UserID;
  UUID SessionID;
  uint64_t RelayUp = 0, RelayDown = 0, EdgeUp = 0, EdgeDown = 0;
  // {"user_id":…,"session_id":…,"relay_up":…,"relay_down":…,"edge_up":…,"edge_down":…}
  std::string JSON() const;
};

inline constexpr uint32_t kIdleFlushesBeforeDelete = 60;
inline constexpr size_t kDefaultOutsiderRecords = 4096;

class usageMeter {
 public:
  explicit usageMeter(size_t outsider_cap = kDefaultOutsiderRecords) : outsider_cap_(outsider_cap) {}

  // The record of a user of the table, created when missing.
  std::shared_ptr<usageCounters> counters(const UUID& user);
  // The record of a user named only by edge traffic; none once the cap of
  // such records is reached.
  std::shared_ptr<usageCounters> outsiderCounters(const UUID& user);
  // Exchanges every counter with 0; a user idle for 60 flushes in a row is
  // deleted unless something else still holds its record. session_id gives
  // the delta's session id (zero without it).
  std::vector<UsageDelta> flush(const std::function<UUID(const UUID&)>& session_id = nullptr);

  size_t size();

 private:
  std::shared_mutex mu_;
  std::map<UUID, std::shared_ptr<usageCounters>> users_;
  size_t outsiders_ = 0;  // under mu_
  const size_t outsider_cap_;
};

}  // namespace velkor::protocol::vrn::server
