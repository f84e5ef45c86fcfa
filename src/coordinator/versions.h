// The relay service version the coordinator holds (one at a time, swapped
// whole, never changed after it was swapped in) and the hand-over of the
// server's GeoIP overrides to the IP-to-country reader.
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

}  // namespace velkor::coordinator
