/*
 * Answers for the live connections by combining the tracker registry with the profile rules, the
 * charts and the account. Listings and closes go straight to the registry, while relay issues are
 * worked out afresh per call from the profiles active at that moment and the metadata of the
 * running trackers. Details start from the connection charts and gain legs if the connection is
 * still live. Log reads check for an admin first, then collect log ids from both live and ended
 * connections and turn them into lines.
 */
#include "coordinator/roles/connections.h"

#include <utility>

#include "adapter/router.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/account.h"
#include "coordinator/profiles.h"
#include "coordinator/profiles/desk.h"
#include "coordinator/profiles/profiles.h"
#include "coordinator/stores.h"
#include "coordinator/titles.h"
#include "coordinator/trackers/conncharts.h"
#include "coordinator/trackers/ended.h"
#include "coordinator/trackers/registry.h"
#include "coordinator/trackers/tracker.h"
#include "coordinator/views/profilechart.h"
#include "data/records.h"
#include "service/registry.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

// Copies the context but keeps references to the rest, so those objects must outlive the desk.
ConnectionDesk::ConnectionDesk(const runtime::Context& ctx, runtime::Clock& clock, trackers::Registry& trackers,
                               trackers::ConnectionCharts& charts, views::ProfileCharts& profile_charts,
                               ProfileRules& rules, Catalog& catalog, UserData& user_data,
                               profiles::Profiles& profiles, const Account& account)
    : ctx_(ctx),
      clock_(clock),
      trackers_(trackers),
      charts_(charts),
      profile_charts_(profile_charts),
      rules_(rules),
      catalog_(catalog),
      user_data_(user_data),
      profiles_(profiles),
      account_(account) {}

adapter::RefList<data::ConnectionStats> ConnectionDesk::Connections() { return trackers_.Connections(); }

std::map<std::string, std::string> ConnectionDesk::ConnectionInterfaces() { return trackers_.ConnectionInterfaces(); }

void ConnectionDesk::RecordConnectionInterface(const common::uuid::UUID& connection_id, std::string_view iface) {
  trackers_.RecordConnectionInterface(connection_id, iface);
}

void ConnectionDesk::CloseAllConnections() { trackers_.CloseAllConnections(); }

void ConnectionDesk::CloseByProfile(std::string_view profile_id) { trackers_.CloseByProfile(profile_id); }

void ConnectionDesk::CloseByTitle(std::string_view title_id) { trackers_.CloseByTitle(title_id); }

int64_t ConnectionDesk::CloseConnections(std::vector<std::string> ids) { return trackers_.CloseConnections(ids); }

// Asks the blocked list on its own, as of the clock's present time; ListConnections instead gets
// the blocked issues along with the connections.
std::map<std::string, adapter::RelayIssue> ConnectionDesk::ConnectionRelayIssues() {
  return RelayIssues(trackers_.Blocked().List(clock_.Now()).issues);
}

adapter::ConnectionListing ConnectionDesk::ListConnections() {
  std::map<std::string, adapter::RelayIssue> blocked;
  adapter::ConnectionListing out;
  // The list and the blocked issues come from one registry call, so the issues passed on below
  // belong to the listing being returned.
  out.connections = trackers_.Connections(&blocked);
  out.relay_issues = RelayIssues(std::move(blocked));
  return out;
}

// Works in three steps: collect the rules of the profiles that could carry traffic now, test the
// live flows against them, then lay the blocked issues on top. The rules are gathered before the
// walk so that the stores are not asked again for each tracker.
std::map<std::string, adapter::RelayIssue> ConnectionDesk::RelayIssues(
    std::map<std::string, adapter::RelayIssue> blocked) {
  // A running flow keeps the route it was given: one the router sent
  // direct before a profile was switched on stays direct until the game
  // opens a new one, and the player is told so. The profiles carried now,
  // with their rules:
  std::vector<std::pair<std::string, profiles::HeadlessRules>> carrying;
  for (const auto& [id, state] : rules_.GetProfileStates()) {
    // A state with no mode set passes this test; a mode explicitly set to direct does not, since
    // such a profile would not relay the flow either.
    if (!state || !state->active() || (state->has_mode() && state->mode() == data::ROUTING_MODE_DIRECT)) continue;
    auto profile = catalog_.GetProfile(id);
    if (!profile || profile->route_action() != "route") continue;
    auto title = catalog_.GetTitle(state->titleid());
    auto title_state = user_data_.GetTitleState(state->titleid());
    // An active profile is not enough: its title must exist, be enabled and have an active state
    // of its own, otherwise its rules would mark flows it does not carry.
    if (!title || !title->enabled() || !title_state || !title_state->active()) continue;
    if (auto rules = profiles_.Preview().PublishedRules(profile)) carrying.emplace_back(id, std::move(*rules));
  }
  std::map<std::string, adapter::RelayIssue> out;
  trackers_.Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    trackers::TrackerMetadata m = t->Metadata();
    // An issue the tracker already carries wins over the check below, so it is not replaced by the
    // opened-before-profile one.
    if (!m.Metadata.RelayIssue.Code.empty()) {
      out[m.ID.String()] = m.Metadata.RelayIssue;
      return true;
    }
    // A flow that already has a profile or a node is not a plain direct one, so it gets no issue
    // here. With no carrying profile there is nothing to match.
    if (m.Metadata.Profile || m.Metadata.Node || carrying.empty()) return true;
    for (const auto& [id, rules] : carrying) {
      // FirstMatch gives an index, so 0 is a hit on the first rule and a test for more than 0
      // would miss it. The first matching profile is reported: if a flow fits the rules of both
      // the first and second entries of carrying, the issue names the first.
      if (profiles::FirstMatch(rules, m.Metadata) >= 0) {
        out[m.ID.String()] = {std::string(kOpenedBeforeProfile), id};
        break;
      }
    }
    return true;
  });
  // Runs last and assigns by key, so a blocked issue replaces one found above for the same id.
  for (auto& [id, issue] : blocked) out[id] = std::move(issue);
  return out;
}

// Connections with an empty protocol are left out, so readers must expect ids from the listing
// that have no entry here.
std::map<std::string, std::string> ConnectionDesk::ConnectionProtocols() {
  std::map<std::string, std::string> out;
  trackers_.Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    trackers::TrackerMetadata m = t->Metadata();
    if (!m.Metadata.Protocol.empty()) out[m.ID.String()] = m.Metadata.Protocol;
    return true;
  });
  return out;
}

std::optional<adapter::ConnectionDetails> ConnectionDesk::GetConnectionDetails(std::string_view connection_id) {
  auto details = charts_.GetConnectionDetails(connection_id);
  if (!details) return details;
  auto id = common::uuid::Parse(connection_id);
  // An id that does not parse is treated like one that is no longer live: the chart details are
  // returned without the legs step.
  auto live = id.Ok() ? trackers_.Connection(*id) : nullptr;
  if (!live) return details;
  // The tunnel reports legs under the connection's own id, not the tracker's.
  trackers::TrackerMetadata m = live->Metadata();
  // Legs are looked up by profile, so a flow without one keeps the details as they came. The time
  // is taken from the same charts that are asked for the legs.
  if (m.Metadata.Profile) {
    details->Legs = profile_charts_.ConnectionLegs(m.Metadata.Profile->id(), m.Metadata.ConnectionID,
                                                   profile_charts_.NowMs());
  }
  return details;
}

Result<std::vector<adapter::ConnectionLogLine>> ConnectionDesk::GetConnectionLog(std::string_view connection_id) {
  // Checked before the id is parsed, so a non-admin gets this error even for a malformed id.
  if (!account_.IsAdmin()) return ex::New("connection logs are for admins");
  auto id = common::uuid::Parse(connection_id);
  if (!id.Ok()) return id.Err();
  // Live connections are tried before ended ones. If neither knows the id this stays 0, and the
  // log is still queried with it instead of an error being returned.
  uint32_t log_id = 0;
  if (auto live = trackers_.Connection(*id)) {
    log_id = live->Metadata().LogID;
  } else if (auto ended = trackers_.Ended().Get(*id)) {
    log_id = ended->log_id;
  }
  return trackers::LogLinesOf({log_id}, 0);
}

// Shared by the profile and title logs. The same predicate picks from the ended connections and
// then from the live ones, so one list of ids covers both, ended first.
Result<std::vector<adapter::ConnectionLogLine>> ConnectionDesk::GroupLog(
    const std::function<bool(uint32_t log_id, std::string_view profile, std::string_view title)>& pred) {
  if (!account_.IsAdmin()) return ex::New("connection logs are for admins");
  std::vector<uint32_t> ids = trackers_.Ended().Matching(pred);
  trackers_.Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    auto r = t->Metadata();
    if (pred(r.LogID, r.ProfileID(), r.TitleID())) ids.push_back(r.LogID);
    return true;
  });
  return trackers::LogLinesOf(ids, trackers::kGroupLogLines);
}

Result<std::vector<adapter::ConnectionLogLine>> ConnectionDesk::GetProfileLog(std::string_view profile_id) {
  return GroupLog([&](uint32_t, std::string_view profile, std::string_view) {
    // Without the empty check, an empty argument would match the connections whose profile id is
    // empty too.
    return !profile_id.empty() && profile == profile_id;
  });
}

Result<std::vector<adapter::ConnectionLogLine>> ConnectionDesk::GetTitleLog(std::string_view title_id) {
  return GroupLog([&](uint32_t, std::string_view, std::string_view title) {
    // Same guard as for profiles: an empty title id selects nothing.
    return !title_id.empty() && title == title_id;
  });
}

void ConnectionDesk::ClearDNSCache() {
  // The router is looked up at the time of the call, and with none in the context the call does
  // nothing.
  if (auto dns = service::FromContext<adapter::DNSRouter>(ctx_)) dns->ClearCache();
}

}  // namespace velkor::coordinator
