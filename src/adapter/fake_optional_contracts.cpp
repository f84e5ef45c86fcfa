/*
 * One object stands in for a whole set of optional interfaces, and a table of switches decides
 * which of them Contracts() hands out as pointers to it. The contract methods record the call in
 * the book and, where they return something, answer from the book's table. The switches and the
 * stored quality reports belong to this object and are guarded by its mutex; the book is used
 * outside that lock. Switching a contract off only withholds its pointer: a method called directly
 * still records and answers.
 */
#include "adapter/fake_optional_contracts.h"

#include "data/records.h"

namespace velkor::adapter::testing {

FakeOptionalContracts::FakeOptionalContracts(std::shared_ptr<FakeBook> book) : book_(std::move(book)) {
  // The array has no initializer of its own, so without this fill the switches would hold
  // indeterminate values.
  offered_.fill(true);
}

void FakeOptionalContracts::Offer(FakeContract contract, bool on) {
  std::lock_guard lock(mu_);
  // The index is not checked, so the contract must be one of the real ones and not Count, which is
  // one past the end.
  offered_[static_cast<size_t>(contract)] = on;
}

void FakeOptionalContracts::OfferNone() {
  std::lock_guard lock(mu_);
  offered_.fill(false);
}

bool FakeOptionalContracts::Offers(FakeContract contract) const {
  std::lock_guard lock(mu_);
  return offered_[static_cast<size_t>(contract)];
}

OptionalContracts FakeOptionalContracts::Contracts() {
  std::lock_guard lock(mu_);
  // Reads the array directly because mu_ is already held; calling Offers() here would lock the
  // same non-recursive mutex twice.
  auto on = [&](FakeContract c) { return offered_[static_cast<size_t>(c)]; };
  // The result is a snapshot of raw pointers to this object. A later Offer() does not alter a set
  // already handed out, and the fake must outlive whoever uses the pointers.
  OptionalContracts o;
  if (on(FakeContract::ProtocolSettings)) o.protocol_settings = this;
  if (on(FakeContract::LegShortage)) o.leg_shortage = this;
  if (on(FakeContract::OfflineCache)) o.offline_cache = this;
  if (on(FakeContract::EntryRecheck)) o.entry_rechecker = this;
  if (on(FakeContract::InterfaceOptimizeRetry)) o.optimize_retrier = this;
  if (on(FakeContract::PathScore)) o.path_scorer = this;
  if (on(FakeContract::PathDemote)) o.path_demoter = this;
  if (on(FakeContract::PathMove)) o.path_mover = this;
  if (on(FakeContract::InternetPing)) o.internet_ping = this;
  if (on(FakeContract::DeadEntryReport)) o.dead_entry_reporter = this;
  if (on(FakeContract::DeadEntryFilter)) o.dead_entry_filter = this;
  if (on(FakeContract::LinkQuality)) o.link_quality = this;
  return o;
}

std::map<std::string, std::vector<std::shared_ptr<const LinkQuality>>> FakeOptionalContracts::SessionQuality() const {
  std::lock_guard lock(mu_);
  return session_quality_;
}

void FakeOptionalContracts::StoreQuality(const common::uuid::UUID& connection_id,
                                         std::shared_ptr<const LinkQuality> q) {
  std::lock_guard lock(mu_);
  // Creates the list on the first report for a connection. The limit applies per connection: with
  // 4096 entries stored, the next report drops the oldest and the size stays at 4096. Null entries
  // count too.
  auto& list = session_quality_[connection_id.String()];
  // Bounded: a long test keeps the latest reports.
  if (list.size() >= 4096) list.erase(list.begin());
  list.push_back(std::move(q));
}

Ref<option::VelkorProtocol> FakeOptionalContracts::GetProtocolSettings() {
  book_->Record("GetProtocolSettings", {});
  return book_->Table().protocol_settings;
}
void FakeOptionalContracts::LegsRunningOut(std::string_view tag, std::string_view label) {
  book_->Record("LegsRunningOut", {std::string(tag), std::string(label)});
}
Result<std::string> FakeOptionalContracts::LoadOfflineCache() {
  book_->Record("LoadOfflineCache", {});
  return book_->Table().offline_cache;
}
void FakeOptionalContracts::SetOfflineIdentity(std::string account) {
  // Only recorded: the account does not influence what LoadOfflineCache returns, which is whatever
  // the test put in the table.
  book_->Record("SetOfflineIdentity", {std::move(account)});
}
void FakeOptionalContracts::RecheckEntry(const common::netip::Addr& entry) {
  book_->Record("RecheckEntry", {entry.String()});
}
bool FakeOptionalContracts::RetryInterfaceOptimize(std::string_view iface) {
  book_->Record("RetryInterfaceOptimize", {std::string(iface)});
  return book_->Table().retry_interface_optimize;
}
std::optional<PathScore> FakeOptionalContracts::PathScoreOn(std::string_view iface, std::string_view path,
                                                            std::string_view transport) {
  book_->Record("PathScoreOn", {std::string(iface), std::string(path), std::string(transport)});
  auto t = book_->Table();
  // PathDemoted and PathMoveTarget use the same PathKey over interface, path and transport, so a
  // test must fill all three tables with keys built that way. A missing score gives nullopt, which
  // a caller can tell apart from a stored one.
  auto it = t.scores.find(PathKey(iface, path, transport));
  if (it == t.scores.end()) return std::nullopt;
  return it->second;
}
bool FakeOptionalContracts::PathDemoted(std::string_view iface, std::string_view path, std::string_view transport) {
  book_->Record("PathDemoted", {std::string(iface), std::string(path), std::string(transport)});
  return book_->Table().demoted.count(PathKey(iface, path, transport)) > 0;
}
std::optional<std::string> FakeOptionalContracts::PathMoveTarget(std::string_view iface, std::string_view path,
                                                                 std::string_view transport) {
  book_->Record("PathMoveTarget", {std::string(iface), std::string(path), std::string(transport)});
  auto t = book_->Table();
  auto it = t.move_targets.find(PathKey(iface, path, transport));
  if (it == t.move_targets.end()) return std::nullopt;
  return it->second;
}
std::optional<int32_t> FakeOptionalContracts::BestInternetPing() {
  book_->Record("BestInternetPing", {});
  return book_->Table().best_internet_ping;
}
void FakeOptionalContracts::ReportDeadEntry(std::string_view tag, std::string_view entry, std::string_view iface) {
  book_->Record("ReportDeadEntry", {std::string(tag), std::string(entry), std::string(iface)});
}
RefList<data::NodeRoute> FakeOptionalContracts::RoutesUsableOn(std::string_view tag, std::string_view iface,
                                                               RefList<data::NodeRoute> routes) {
  book_->Record("RoutesUsableOn", {std::string(tag), std::string(iface), ArgText(routes)});
  auto filter = book_->Table().dead_filter;
  // With no dead_filter set, every route counts as usable and the list returns as it came.
  return filter ? filter(tag, iface, std::move(routes)) : routes;
}
void FakeOptionalContracts::SetRelaySessionQuality(std::string_view tag, const common::uuid::UUID& id,
                                                   std::shared_ptr<const LinkQuality> q) {
  // The book gets only whether a report was present; the report itself goes to StoreQuality. The
  // record must come first, because q is null after the move.
  book_->Record("SetRelaySessionQuality", {std::string(tag), id.String(), q ? "quality" : "<nil>"});
  StoreQuality(id, std::move(q));
}

}  // namespace velkor::adapter::testing
