// The coordinator's profile log reports: the tracked connections' captured
// lines, masked against the node store and the server link's hosts, sent
// with the server link's requests while usage statistics are on.
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "coordinator/trackers/ended.h"
#include "data/records.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

// Fills the hooks, moves them into svc.profile_logs, then registers the server's request handler.
// The hooks hold svc by reference, so svc has to outlive the ProfileLogs object that keeps them.
void AssembleProfileLogs(Services& svc) {
  profilelog::ProfileLogHooks h;
  h.clock = &svc.clock;
  h.logger = svc.options.logger;
  h.statistics_enabled = [&svc] { return svc.stats->StatisticsEnabled(); };
  h.can_sync = [&svc] { return svc.session->CanSyncWithServer(); };
  h.profile_log_lines = [&svc](const std::string& profile_id) {
    // An empty profile_id matches nothing; without that test it would match each connection whose
    // profile id is empty.
    auto pred = [&](uint32_t, std::string_view profile, std::string_view) {
      return !profile_id.empty() && profile == profile_id;
    };
    std::vector<uint32_t> ids = svc.trackers->Ended().Matching(pred);
    // The same test runs over the live trackers, so the ids are those of ended connections first,
    // then those still tracked.
    svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto r = t->Metadata();
      if (pred(r.LogID, r.ProfileID(), r.TitleID())) ids.push_back(r.LogID);
      return true;
    });
    return trackers::LogLinesOf(ids, trackers::kGroupLogLines);
  };
  h.keep_texts = [&svc] {
    std::vector<std::string> keep;
    for (const auto& [id, n] : svc.catalog->GetNodes()) {
      if (!n) continue;
      keep.push_back(n->ipv4());
      if (n->has_ipv6()) keep.push_back(n->ipv6());
      for (const auto& a : n->additional_ips()) keep.push_back(a);
    }
    auto hosts = svc.session->Endpoints();
    keep.insert(keep.end(), hosts.begin(), hosts.end());
    return keep;
  };
  h.each_connection = [&svc](const std::function<void(std::string_view, std::string_view, std::string_view)>& visit) {
    svc.trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      // Only open connections with a profile are visited. Returning true skips this tracker and
      // keeps the walk going.
      if (m.ClosedAt != runtime::WallTime{} || !m.Metadata.Profile) return true;
      // Loaded once into a local, so the null test and the tag read see the same relay.
      auto relay = m.Metadata.RelayRoute.load();
      visit(m.Metadata.Profile->id(), m.Metadata.Node ? m.Metadata.Node->id() : "", relay ? relay->tag() : "");
      return true;
    });
  };
  h.device_hash = [&svc] { return svc.device->DeviceHash(); };
  h.app_version = svc.options.core_version;
  h.client_version = [&svc] { return svc.options.client_version; };
  // Sorts a request into three results: a failed fetch or a null answer fills error, and a refusal
  // by the server fills server_error and leaves error empty.
  h.send = [&svc](const data::ProfileLogReport& report) {
    profilelog::SendOutcome out;
    auto answer = svc.requests->Fetch(data::REPORT_PROFILE_LOG, &report);
    if (!answer.Ok()) {
      out.error = answer.Err().Text();
    } else if (*answer == nullptr) {
      out.error = "no answer";
    } else {
      out.success = (*answer)->success();
      if (!out.success) out.server_error = HandleError(answer->get()).Text();
    }
    return out;
  };
  h.spawn = [&svc](const char* name, std::function<void()> fn) { Spawn(svc, name, std::move(fn)); };
  // Has to come before the next line, which moves h away.
  svc.wiring.Note("profile_logs", h);
  svc.profile_logs = std::make_unique<profilelog::ProfileLogs>(std::move(h));

  // The handler holds only a weak reference, so a request arriving after the services are gone is
  // answered with no error. It is registered after svc.profile_logs is set because it uses that
  // pointer unchecked.
  std::weak_ptr<Services> weak = svc.weak;
  svc.handler->RegisterHandler(data::CMD_PROFILE_LOG_REQUEST, [weak](const data::SMCMessage& m) -> Error {
    auto self = weak.lock();
    if (!self) return {};
    return self->profile_logs->handleProfileLogRequest(m.payload());
  });
}

}  // namespace velkor::coordinator
