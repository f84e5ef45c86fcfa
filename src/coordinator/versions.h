// The relay service version the coordinator holds (one at a time, swapped
// whole, never changed after it was swapped in) and the hand-over of the
// server's GeoIP overrides to the IP-to-country reader (Versions).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "common/logger/logger.h"
#include "coordinator/request.h"
#include "coordinator/stores.h"
#include "data/coordinator.h"
#include "geoip/reader.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

using adapter::Ref;
using adapter::RefList;

// "relay 1.4 (id 7, port 443)".
std::string ServiceLabel(const data::ServerVersion& v);
// The label with revision, deploy, retire and update times; "none".
std::string ServiceDetail(const data::ServerVersion* v);

struct VersionChoice {
  bool taken = false;
  Ref<data::ServerVersion> held;  // before the offer
  std::vector<std::string> info;  // the info lines of the taking
};

class ServerVersionSlot {
 public:
  Ref<data::ServerVersion> Get() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Takes offered unless it is an older copy of the held service (same id
  // and port, both updated_at parse and offered's is earlier). The age
  // test and the swap are one compare-and-swap loop, so an older copy never
  // replaces a newer one whatever the order of racing offers.
  VersionChoice Offer(Ref<data::ServerVersion> offered);

 private:
  // Stores desired when expected is still held; else expected becomes the
  // held one. (A pointer swap under a leaf lock: the standard atomic of a
  // shared pointer is a lock the race detector cannot see.)
  bool CompareAndSwap(Ref<data::ServerVersion>& expected, const Ref<data::ServerVersion>& desired);

  mutable std::mutex mu_;
  Ref<data::ServerVersion> held_;  // under mu_
};

// The debug line of one offer from source ("poll", "data", "push").
std::string ServerVersionChoiceLine(std::string_view source, std::string_view client_version,
                                    std::string_view app_version, const data::ServerVersion* held,
                                    const data::ServerVersion* offered, bool taken);

// The reader's override list of the store: an unparsable cidr is skipped
// with a warning ("invalid geoip override cidr: ..."); a cidr keeps its host
// bits ("10.1.2.3/8" covers 10.0.0.0/8).
std::vector<geoip::Override> ReaderOverrides(const RefList<data::GeoipOverride>& store,
                                             const std::function<void(std::string)>& warn);

// The server's relay service versions (poll, data answer, push) and its
// GeoIP overrides as the IP-to-country reader's.
class Versions {
 public:
  struct Options {
    std::shared_ptr<common::logger::Logger> logger;
    std::string client_version, core_version;  // for the choice's debug line
    // The reader of the overrides; the process-wide one (geoip::New) when empty.
    std::function<std::shared_ptr<geoip::Reader>()> geoip_reader;
  };
  Versions(Catalog& catalog, Requests& requests, Options options);

  Ref<data::ServerVersion> GetServerVersion() { return slot_.Get(); }
  Error UpdateServerVersions();
  // A ServerVersionDataPayload from source "poll", "data" or "push".
  Error HandleVersionFrom(const data::SMCMessage& m, std::string_view source);
  bool ApplyServerVersion(Ref<data::ServerVersion> offered, std::string_view source);
  void ApplyGeoipOverridesToReader();

 private:
  void Log(common::logger::Level level, const std::string& text);

  Catalog& catalog_;
  Requests& requests_;
  Options options_;
  ServerVersionSlot slot_;
  std::mutex geoip_mu_;  // one walk-and-replace of the reader's overrides at a time
};

}  // namespace velkor::coordinator
