// The live connections as the tunnel, the shell and the monitor see them:
// the trackers' listing with what only the profile code knows (which
// profile would carry a direct flow now), the closes, the details with the
// tunnel's live legs, and the connection logs, which are the admins'.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator/connection_stats.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

class Account;
class Catalog;
class ProfileRules;
class UserData;
namespace profiles {
class Profiles;
}
namespace trackers {
class ConnectionCharts;
class Registry;
}  // namespace trackers
namespace views {
class ProfileCharts;
}

class ConnectionDesk : public adapter::ConnectionStatsProvider {
 public:
  // The relay issue of a direct flow that a profile switched on since would
  // carry; its detail is the profile's id.
  static constexpr std::string_view kOpenedBeforeProfile = "opened_before_profile";

  // ctx: where the DNS router is looked up when the cache is cleared.
  ConnectionDesk(const runtime::Context& ctx, runtime::Clock& clock, trackers::Registry& trackers,
                 trackers::ConnectionCharts& charts, views::ProfileCharts& profile_charts, ProfileRules& rules,
                 Catalog& catalog, UserData& user_data, profiles::Profiles& profiles, const Account& account);

  adapter::RefList<data::ConnectionStats> Connections() override;
  std::map<std::string, std::string> ConnectionInterfaces() override;
  std::map<std::string, std::string> ConnectionProtocols() override;
  std::map<std::string, adapter::RelayIssue> ConnectionRelayIssues() override;
  adapter::ConnectionListing ListConnections() override;
  void RecordConnectionInterface(const common::uuid::UUID& connection_id, std::string_view iface) override;
  void CloseAllConnections() override;
  void CloseByProfile(std::string_view profile_id) override;
  void CloseByTitle(std::string_view title_id) override;
  int64_t CloseConnections(std::vector<std::string> ids) override;
  // The mode from the trackers, the live legs from the route charts.
  std::optional<adapter::ConnectionDetails> GetConnectionDetails(std::string_view connection_id) override;
  Result<std::vector<adapter::ConnectionLogLine>> GetConnectionLog(std::string_view connection_id) override;
  Result<std::vector<adapter::ConnectionLogLine>> GetProfileLog(std::string_view profile_id) override;
  Result<std::vector<adapter::ConnectionLogLine>> GetTitleLog(std::string_view title_id) override;
  void ClearDNSCache() override;

 private:
  // The live connections' issues, then the blocked ones given.
  std::map<std::string, adapter::RelayIssue> RelayIssues(std::map<std::string, adapter::RelayIssue> blocked);
  Result<std::vector<adapter::ConnectionLogLine>> GroupLog(
      const std::function<bool(uint32_t log_id, std::string_view profile, std::string_view title)>& pred);

  runtime::Context ctx_;
  runtime::Clock& clock_;
  trackers::Registry& trackers_;
  trackers::ConnectionCharts& charts_;
  views::ProfileCharts& profile_charts_;
  ProfileRules& rules_;
  Catalog& catalog_;
  UserData& user_data_;
  profiles::Profiles& profiles_;
  const Account& account_;
};

}  // namespace velkor::coordinator
