// Whether a foreign VPN holds the internet route: which interface the
// system would send public-internet traffic by (route lookups only, nothing
// is sent), and whether that is another program's virtual or tunnel
// adapter. Checked every 10 s; a change is logged and told.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/views.h"
#include "common/exceptions/error.h"
#include "common/logger/logger.h"
#include "common/netip/addr.h"
#include "coordinator/internet/availability.h"

namespace velkor::coordinator::internet {

inline constexpr runtime::Duration kTakeoverEvery = std::chrono::seconds(10);

// One adapter of the system's list, as the watch needs it.
struct TakeoverAdapter {
  uint32_t ifIndex = 0, ipv6IfIndex = 0;
  std::string friendlyName;
  bool dns = false;
};

bool TakesTraffic(std::string_view name, std::string_view description, uint32_t type, bool hardware, uint64_t speed);

struct TakeoverHooks {
  std::function<Result<std::vector<TakeoverAdapter>>()> adapters;
  std::function<Result<uint32_t>(const common::netip::Addr&)> best_interface;
  std::function<AdapterInfo(int index, const std::string& name)> adapter_info;
  std::vector<common::netip::Addr> destinations;  // in order
};
// The system's: the adapter list (flags 6), GetBestInterfaceEx, the
// interface rows, toward 8.8.8.8 and 2001:4860:4860::8888.
TakeoverHooks SystemTakeoverHooks();

adapter::TrafficTakeover DetectTrafficTakeover(const TakeoverHooks& hooks);

class TakeoverWatch {
 public:
  TakeoverWatch(TakeoverHooks hooks, std::function<void(common::logger::Level, const std::string&)> log,
                std::function<void(const adapter::TrafficTakeover&)> emit)
      : hooks_(std::move(hooks)), log_(std::move(log)), emit_(std::move(emit)) {}
  // One detection; logs and emits when the answer changed.
  void Check();
  adapter::TrafficTakeover Current();

 private:
  TakeoverHooks hooks_;
  std::function<void(common::logger::Level, const std::string&)> log_;
  std::function<void(const adapter::TrafficTakeover&)> emit_;
  std::mutex mu_;
  adapter::TrafficTakeover current_;  // under mu_
};

}  // namespace velkor::coordinator::internet
