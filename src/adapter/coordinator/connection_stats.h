// The live connections as the tunnel, the shell and the connection monitor
// meet them: the listing with each one's interface, protocol and relay
// issue, the closing, the details and logs, and the DNS cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "adapter/inbound.h"
#include "adapter/views.h"
#include "common/exceptions/error.h"
#include "common/uuid/uuid.h"

namespace velkor::adapter {

// The listed connections and the relay issues by connection id, taken
// together.
struct ConnectionListing {
  RefList<data::ConnectionStats> connections;
  std::map<std::string, adapter::RelayIssue> relay_issues;
};

class ConnectionStatsProvider {
 public:
  virtual ~ConnectionStatsProvider() = default;
  virtual RefList<data::ConnectionStats> Connections() = 0;
  // A refused connection is replaced by the next one to the same place as
  // often as the game sends: the listing and the issues of two separate
  // calls may then name different ones, and the listed one has no issue.
  virtual ConnectionListing ListConnections() { return {Connections(), ConnectionRelayIssues()}; }
  virtual std::map<std::string, std::string> ConnectionInterfaces() = 0;
  virtual std::map<std::string, std::string> ConnectionProtocols() = 0;
  virtual std::map<std::string, adapter::RelayIssue> ConnectionRelayIssues() = 0;
  virtual void RecordConnectionInterface(const common::uuid::UUID& connection_id, std::string_view iface) = 0;
  virtual void CloseAllConnections() = 0;
  virtual void CloseByProfile(std::string_view profile_id) = 0;
  virtual void CloseByTitle(std::string_view title_id) = 0;
  virtual int64_t CloseConnections(std::vector<std::string> connection_ids) = 0;
  virtual std::optional<ConnectionDetails> GetConnectionDetails(std::string_view connection_id) = 0;
  virtual Result<std::vector<ConnectionLogLine>> GetConnectionLog(std::string_view connection_id) = 0;
  virtual Result<std::vector<ConnectionLogLine>> GetProfileLog(std::string_view profile_id) = 0;
  virtual Result<std::vector<ConnectionLogLine>> GetTitleLog(std::string_view title_id) = 0;
  virtual void ClearDNSCache() = 0;
};

}  // namespace velkor::adapter
