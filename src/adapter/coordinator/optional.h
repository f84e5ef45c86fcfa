// The small contracts a coordinator may offer beyond its roles; each is
// answered by the service that holds it. A coordinator names the ones it
// offers in OptionalContracts, so a caller meets an absent one as a null,
// never by looking for it at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/charts.h"
#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "common/uuid/uuid.h"
#include "data/fwd.h"

namespace velkor::option {
struct VelkorProtocol;
}

namespace velkor::adapter {

class ProtocolSettingsProvider {
 public:
  virtual ~ProtocolSettingsProvider() = default;
  virtual Ref<option::VelkorProtocol> GetProtocolSettings() = 0;
};

class LegShortageReporter {
 public:
  virtual ~LegShortageReporter() = default;
  virtual void LegsRunningOut(std::string_view route_tag, std::string_view session_label) = 0;
};

class OfflineCacheProvider {
 public:
  virtual ~OfflineCacheProvider() = default;
  // The account record saved with the cache.
  virtual Result<std::string> LoadOfflineCache() = 0;
  virtual void SetOfflineIdentity(std::string account_json) = 0;
};

class EntryRechecker {
 public:
  virtual ~EntryRechecker() = default;
  virtual void RecheckEntry(const common::netip::Addr& entry) = 0;
};

class InterfaceOptimizeRetrier {
 public:
  virtual ~InterfaceOptimizeRetrier() = default;
  virtual bool RetryInterfaceOptimize(std::string_view iface) = 0;
};

struct PathScore {
  int32_t Score = 0;
  float Loss = 0;
  float Ping = 0;  // ms; 0 or less: not measured
};

class PathScorer {
 public:
  virtual ~PathScorer() = default;
  virtual std::optional<PathScore> PathScoreOn(std::string_view iface, std::string_view path_key,
                                               std::string_view transport) = 0;
};

class PathDemoter {
 public:
  virtual ~PathDemoter() = default;
  virtual bool PathDemoted(std::string_view iface, std::string_view path_key, std::string_view transport) = 0;
};

class PathMover {
 public:
  virtual ~PathMover() = default;
  virtual std::optional<std::string> PathMoveTarget(std::string_view iface, std::string_view path_key,
                                                    std::string_view transport) = 0;
};

class InternetPingReporter {
 public:
  virtual ~InternetPingReporter() = default;
  // nullopt when the network is down or nothing was measured.
  virtual std::optional<int32_t> BestInternetPing() = 0;
};

class DeadEntryReporter {
 public:
  virtual ~DeadEntryReporter() = default;
  virtual void ReportDeadEntry(std::string_view route_tag, std::string_view entry, std::string_view witness_iface) = 0;
};

class DeadEntryFilter {
 public:
  virtual ~DeadEntryFilter() = default;
  virtual RefList<data::NodeRoute> RoutesUsableOn(std::string_view route_tag, std::string_view iface,
                                                  RefList<data::NodeRoute> routes) = 0;
};

class LinkQualityReporter {
 public:
  virtual ~LinkQualityReporter() = default;
  virtual void SetRelaySessionQuality(std::string_view route_tag, const common::uuid::UUID& connection_id,
                                      std::shared_ptr<const LinkQuality> quality) = 0;
};

// "tcp", "udp" or empty: the transport the profile state (else the client
// settings) prefers for relay legs.
class PreferredTransportProvider {
 public:
  virtual ~PreferredTransportProvider() = default;
  virtual std::string PreferredTransportNetwork(Ref<data::ProfileState> state) = 0;
};

// What a coordinator offers beyond its roles; null: not offered.
struct OptionalContracts {
  ProtocolSettingsProvider* protocol_settings = nullptr;
  LegShortageReporter* leg_shortage = nullptr;
  OfflineCacheProvider* offline_cache = nullptr;
  EntryRechecker* entry_rechecker = nullptr;
  InterfaceOptimizeRetrier* optimize_retrier = nullptr;
  PathScorer* path_scorer = nullptr;
  PathDemoter* path_demoter = nullptr;
  PathMover* path_mover = nullptr;
  InternetPingReporter* internet_ping = nullptr;
  DeadEntryReporter* dead_entry_reporter = nullptr;
  DeadEntryFilter* dead_entry_filter = nullptr;
  LinkQualityReporter* link_quality = nullptr;
  PreferredTransportProvider* preferred_transport = nullptr;
};

}  // namespace velkor::adapter
