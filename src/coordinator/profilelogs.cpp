// The coordinator's profile log reports: the tracked connections' captured
// lines, masked against the node store and the server link's hosts, sent
// with the server link's requests while usage statistics are on.
#include "coordinator/coordinator.h"
#include "coordinator/trackers/ended.h"
#include "data/records.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

void Coordinator::InitProfileLogs() {
  profilelog::ProfileLogHooks h;
  h.clock = &clock_;
  h.logger = options_.logger;
  h.statistics_enabled = [this] { return stats->StatisticsEnabled(); };
  h.can_sync = [this] { return session->CanSyncWithServer(); };
  h.profile_log_lines = [this](const std::string& profile_id) {
    auto pred = [&](uint32_t, std::string_view profile, std::string_view) {
      return !profile_id.empty() && profile == profile_id;
    };
    std::vector<uint32_t> ids = trackers_->Ended().Matching(pred);
    trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto r = t->Metadata();
      if (pred(r.LogID, r.ProfileID(), r.TitleID())) ids.push_back(r.LogID);
      return true;
    });
    return trackers::LogLinesOf(ids, trackers::kGroupLogLines);
  };
  h.keep_texts = [this] {
    std::vector<std::string> keep;
    for (const auto& [id, n] : catalog_->GetNodes()) {
      if (!n) continue;
      keep.push_back(n->ipv4());
      if (n->has_ipv6()) keep.push_back(n->ipv6());
      for (const auto& a : n->additional_ips()) keep.push_back(a);
    }
    auto hosts = session->Endpoints();
    keep.insert(keep.end(), hosts.begin(), hosts.end());
    return keep;
  };
  h.each_connection = [this](const std::function<void(std::string_view, std::string_view, std::string_view)>& visit) {
    trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      trackers::TrackerMetadata m = t->Metadata();
      if (m.ClosedAt != runtime::WallTime{} || !m.Metadata.Profile) return true;
      auto relay = m.Metadata.RelayRoute.load();
      visit(m.Metadata.Profile->id(), m.Metadata.Node ? m.Metadata.Node->id() : "", relay ? relay->tag() : "");
      return true;
    });
  };
  h.device_hash = [this] { return device->DeviceHash(); };
  h.app_version = options_.core_version;
  h.client_version = [this] { return options_.client_version; };
  h.send = [this](const data::ProfileLogReport& report) {
    profilelog::SendOutcome out;
    auto answer = requests_->Fetch(data::REPORT_PROFILE_LOG, &report);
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
  h.spawn = [this](const char* name, std::function<void()> fn) { Spawn(name, std::move(fn)); };
  wiring_.Note("profile_logs", h);
  profile_logs_ = std::make_unique<profilelog::ProfileLogs>(std::move(h));

  std::weak_ptr<Coordinator> weak = weak_from_this();
  handler_->RegisterHandler(data::CMD_PROFILE_LOG_REQUEST, [weak](const data::SMCMessage& m) -> Error {
    auto self = weak.lock();
    if (!self) return {};
    return self->profile_logs_->handleProfileLogRequest(m.payload());
  });
}

}  // namespace velkor::coordinator
