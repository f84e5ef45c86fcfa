// The optional contracts of a coordinator, recorded, for unit tests of the
// tunnel: each answers from the book's table and records its calls in the
// book, and each is offered until the test switches it off (the preferred
// transport is not among them).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/fake_book.h"

namespace velkor::adapter::testing {

// The optional contracts the fake can offer.
enum class FakeContract : int {
  ProtocolSettings,
  LegShortage,
  OfflineCache,
  EntryRecheck,
  InterfaceOptimizeRetry,
  PathScore,
  PathDemote,
  PathMove,
  InternetPing,
  DeadEntryReport,
  DeadEntryFilter,
  LinkQuality,
  Count,
};

class FakeOptionalContracts : public ProtocolSettingsProvider,
                              public LegShortageReporter,
                              public OfflineCacheProvider,
                              public EntryRechecker,
                              public InterfaceOptimizeRetrier,
                              public PathScorer,
                              public PathDemoter,
                              public PathMover,
                              public InternetPingReporter,
                              public DeadEntryReporter,
                              public DeadEntryFilter,
                              public LinkQualityReporter {
 public:
  explicit FakeOptionalContracts(std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>());

  // Every contract is on at construction.
  void Offer(FakeContract contract, bool on);
  void OfferNone();
  bool Offers(FakeContract contract) const;
  // The ones on now, as a coordinator names them.
  OptionalContracts Contracts();

  // Every report SetRelaySessionQuality was given, by connection UUID text, in
  // order; a cleared report is a null entry.
  std::map<std::string, std::vector<std::shared_ptr<const LinkQuality>>> SessionQuality() const;
  void StoreQuality(const common::uuid::UUID& connection_id, std::shared_ptr<const LinkQuality> quality);

  Ref<option::VelkorProtocol> GetProtocolSettings() override;
  void LegsRunningOut(std::string_view route_tag, std::string_view session_label) override;
  Result<std::string> LoadOfflineCache() override;
  void SetOfflineIdentity(std::string account_json) override;
  void RecheckEntry(const common::netip::Addr& entry) override;
  bool RetryInterfaceOptimize(std::string_view iface) override;
  std::optional<PathScore> PathScoreOn(std::string_view iface, std::string_view path_key,
                                       std::string_view transport) override;
  bool PathDemoted(std::string_view iface, std::string_view path_key, std::string_view transport) override;
  std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view path_key,
                                            std::string_view transport) override;
  std::optional<int32_t> BestInternetPing() override;
  void ReportDeadEntry(std::string_view route_tag, std::string_view entry, std::string_view witness_iface) override;
  RefList<data::NodeRoute> RoutesUsableOn(std::string_view route_tag, std::string_view iface,
                                          RefList<data::NodeRoute> routes) override;
  void SetRelaySessionQuality(std::string_view route_tag, const common::uuid::UUID& connection_id,
                              std::shared_ptr<const LinkQuality> quality) override;

 private:
  const std::shared_ptr<FakeBook> book_;
  mutable std::mutex mu_;
  std::array<bool, static_cast<size_t>(FakeContract::Count)> offered_;
  std::map<std::string, std::vector<std::shared_ptr<const LinkQuality>>> session_quality_;
};

}  // namespace velkor::adapter::testing
