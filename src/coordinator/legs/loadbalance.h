// Load balance across interfaces: each new direct connection of a
// load-balanced profile goes out on one of several interfaces, drawn at
// random in proportion to a weight per interface (the user's, else from
// the interface's recent download peak, else its link speed).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapter/coordinator/load_balancing.h"
#include "adapter/views.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator::legs {

inline constexpr int64_t kPeakThreshold = 262143;  // samples above count (256 KiB/s and more)
inline constexpr double kPeakHalfLife = 600;        // seconds
inline constexpr uint32_t kMaxManualWeight = 10;
inline constexpr uint32_t kNeutralWeight = 5;

struct loadBalancePeak {
  double bytesPerSec = 0;
  runtime::MonoTime at{};
};
// Halved every 600 s; a non-positive elapsed time leaves it whole.
double decayedPeak(const loadBalancePeak& p, runtime::MonoTime now);

// High traffic and nothing that needs a steady path.
bool isLoadBalanced(const data::Profile* profile);

// 53 bits from getrandom.
uint64_t RandomBits53();

struct LoadBalanceHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  // The probed interfaces' names, in the coordinator's order.
  std::function<std::vector<std::string>()> probed_interfaces;
  // The receive link speed of an interface in bits per second; 0 unknown.
  std::function<uint64_t(const std::string& name)> receive_link_speed;
  std::function<std::vector<std::string>(std::vector<std::string>)> ordered_interfaces;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> present_interfaces;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> relay_ready;
  // The profile has a dedicated-address tunnel enabled with a selected
  // configuration that exists.
  std::function<bool(const std::string& profile_id)> selected_wireguard;
  std::function<std::string(std::shared_ptr<const data::ProfileState>)> default_interface;
  // 53 random bits; getrandom when empty.
  std::function<uint64_t()> random53;
};

// Answers the load balance role (adapter::LoadBalancing) itself.
class LoadBalancer : public adapter::LoadBalancing {
 public:
  explicit LoadBalancer(LoadBalanceHooks hooks);

  void SetLoadBalancePool(std::vector<std::string> names) override;
  void SetMeteredInterfaces(std::vector<std::string> names) override;
  void SetLoadBalanceWeights(std::map<std::string, uint32_t> weights) override;
  void observeLoadBalanceTraffic(const std::vector<adapter::InterfaceNetworkTraffic>& traffic,
                                 runtime::MonoTime now);
  std::vector<std::string> withoutMetered(std::vector<std::string> names);
  std::vector<std::string> loadBalanceInterfaces(const std::shared_ptr<const data::ProfileState>& state);
  std::vector<adapter::LoadBalanceShare> LoadBalanceShares(std::vector<std::string> names) override;
  std::vector<double> loadBalanceWeights(const std::vector<std::string>& names);
  std::vector<double> linkSpeeds(const std::vector<std::string>& names);
  std::string ProfileConnectionInterface(const std::shared_ptr<const data::Profile>& profile,
                                         const std::shared_ptr<const data::ProfileState>& state);

  // The manual weights as stored (tests, the front end's read-back).
  std::map<std::string, uint32_t> ManualWeights();

 private:
  uint64_t Random53();

  LoadBalanceHooks hooks_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, uint32_t> manual_;        // under mu_
  std::map<std::string, loadBalancePeak> peaks_;  // under mu_
  std::vector<std::string> pool_;                 // under mu_
  std::set<std::string> metered_;                 // under mu_
};

}  // namespace velkor::coordinator::legs
