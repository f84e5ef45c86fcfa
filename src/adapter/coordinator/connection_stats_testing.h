// A ConnectionStatsProvider that does nothing, for tests of the coordinator's
// users: getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/connection_stats.h"

namespace velkor::adapter::testing {

// ListConnections is not overridden, so the base version runs and joins Connections() and
// ConnectionRelayIssues(). Both are virtual: a derived test class that overrides either one sees
// its data in the listing too.
class NoopConnectionStatsProvider : public ConnectionStatsProvider {
 public:
  RefList<data::ConnectionStats> Connections() override { return {}; }
  std::map<std::string, std::string> ConnectionInterfaces() override { return {}; }
  std::map<std::string, std::string> ConnectionProtocols() override { return {}; }
  std::map<std::string, adapter::RelayIssue> ConnectionRelayIssues() override { return {}; }
  void RecordConnectionInterface(const common::uuid::UUID&, std::string_view) override {}
  void CloseAllConnections() override {}
  void CloseByProfile(std::string_view) override {}
  void CloseByTitle(std::string_view) override {}
  // The braces give 0 whatever is passed: a call with three ids still returns 0.
  int64_t CloseConnections(std::vector<std::string>) override { return {}; }
  std::optional<ConnectionDetails> GetConnectionDetails(std::string_view) override { return {}; }
  // The vector is spelled out so that the Result holds an empty log as its value: the caller sees
  // a successful read with no lines, not an error.
  Result<std::vector<ConnectionLogLine>> GetConnectionLog(std::string_view) override {
    return std::vector<ConnectionLogLine>{};
  }
  Result<std::vector<ConnectionLogLine>> GetProfileLog(std::string_view) override {
    return std::vector<ConnectionLogLine>{};
  }
  Result<std::vector<ConnectionLogLine>> GetTitleLog(std::string_view) override {
    return std::vector<ConnectionLogLine>{};
  }
  void ClearDNSCache() override {}
};

}  // namespace velkor::adapter::testing
