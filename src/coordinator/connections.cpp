// The coordinator's connection hooks and the connection operations that the
// trackers package carries out: trackers, the registry and its closes,
// rejections and the connection logs.
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "log/id.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

namespace {

// The log id the logging layer put into the connection's context, else 0.
uint32_t ConnectionLogID(const runtime::Context& ctx) {
  auto id = log::IDFromContext(ctx);
  return id ? id->ID : 0;
}

}  // namespace

void Coordinator::InitTrackers() {
  trackers::Hooks hooks;
  hooks.clock = &clock_;
  hooks.logger = options_.logger;
  hooks.find_profile_by_rule_tag = [this](std::string_view tag) { return rules_->FindProfileByRuleTag(tag); };
  hooks.profile = [this](std::string_view id) { return catalog_->GetProfile(id); };
  hooks.profiles = [this] { return catalog_->GetProfiles(); };
  // The route observer, the statistics collector, the download throttle and
  // the chart store's session ping join here as they are built.
  trackers_ = std::make_shared<trackers::Registry>(std::move(hooks));

  trackers::RejectHooks rejects;
  rejects.clock = &clock_;
  rejects.logger = options_.logger;
  rejects.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  // The profile log report to the server is not built yet; the warning and
  // the notice still go out.
  rejects.go = [this](std::function<void()> fn) { Spawn("coordinator-reject-report", std::move(fn)); };
  rejections_ = std::make_unique<trackers::Rejections>(std::move(rejects));
}

std::shared_ptr<adapter::Conn> Coordinator::RoutedConnection(const runtime::Context& ctx,
                                                             std::shared_ptr<adapter::Conn> conn,
                                                             const adapter::InboundContext& metadata,
                                                             std::shared_ptr<adapter::Rule> matched_rule,
                                                             std::shared_ptr<adapter::Outbound> outbound) {
  return trackers::TCPConn::New(std::move(conn), trackers_, ConnectionLogID(ctx), std::move(matched_rule), metadata,
                                outbound);
}

std::shared_ptr<adapter::PacketConn> Coordinator::RoutedPacketConnection(const runtime::Context& ctx,
                                                                         std::shared_ptr<adapter::PacketConn> conn,
                                                                         const adapter::InboundContext& metadata,
                                                                         std::shared_ptr<adapter::Rule> matched_rule,
                                                                         std::shared_ptr<adapter::Outbound> outbound) {
  return trackers::UDPConn::New(std::move(conn), trackers_, ConnectionLogID(ctx), std::move(matched_rule), metadata,
                                outbound);
}

std::map<std::string, adapter::RelayIssue> Coordinator::ConnectionRelayIssues() {
  return trackers_->Blocked().List(clock_.Now()).issues;
}

Result<std::vector<adapter::ConnectionLogLine>> Coordinator::GetConnectionLog(std::string_view connection_id) {
  if (!IsAdmin()) return ex::New("connection logs are for admins");
  auto id = common::uuid::Parse(connection_id);
  if (!id.Ok()) return id.Err();
  uint32_t log_id = 0;
  if (auto live = trackers_->Connection(*id)) {
    log_id = live->Metadata().LogID;
  } else if (auto ended = trackers_->Ended().Get(*id)) {
    log_id = ended->log_id;
  }
  return trackers::LogLinesOf({log_id}, 0);
}

Result<std::vector<adapter::ConnectionLogLine>> Coordinator::GroupLog(
    const std::function<bool(uint32_t log_id, std::string_view profile, std::string_view title)>& pred) {
  if (!IsAdmin()) return ex::New("connection logs are for admins");
  std::vector<uint32_t> ids = trackers_->Ended().Matching(pred);
  trackers_->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
    auto r = t->Metadata();
    if (pred(r.LogID, r.ProfileID(), r.TitleID())) ids.push_back(r.LogID);
    return true;
  });
  return trackers::LogLinesOf(ids, trackers::kGroupLogLines);
}

Result<std::vector<adapter::ConnectionLogLine>> Coordinator::GetProfileLog(std::string_view profile_id) {
  return GroupLog([&](uint32_t, std::string_view profile, std::string_view) {
    return !profile_id.empty() && profile == profile_id;
  });
}

Result<std::vector<adapter::ConnectionLogLine>> Coordinator::GetTitleLog(std::string_view title_id) {
  return GroupLog([&](uint32_t, std::string_view, std::string_view title) {
    return !title_id.empty() && title == title_id;
  });
}

}  // namespace velkor::coordinator
