// The user's adapter order (most preferred first; the front end holds it
// and hands it over after start) and the adapter networks: what the
// coordination server sees of each uplink (public address, ISP, ASN),
// fetched through that uplink and refreshed every 5 minutes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "data/fwd.h"
#include "runtime/clock.h"
#include "common/exceptions/error.h"

namespace velkor::coordinator::legs {

inline constexpr runtime::Duration kAdapterNetworkRefresh = std::chrono::seconds(300);

// The names sorted by their position in the order (a name listed twice
// ranks at its later place); names not in it after, in their own order.
std::vector<std::string> orderByRank(const std::vector<std::string>& names, const std::vector<std::string>& order);

class AdapterOrder {
 public:
  // Stores the order; true when it differs from the stored one.
  bool Set(const std::vector<std::string>& names);
  std::vector<std::string> orderedInterfaces(const std::vector<std::string>& names);
  std::vector<std::string> Get();

 private:
  std::mutex mu_;
  std::vector<std::string> order_;  // under mu_
};

// Both texts parse as addresses of one family (IPv4-mapped counts as IPv4)
// and differ: {old, new, true}; otherwise changed is false.
std::tuple<std::string, std::string, bool> publicIPChanged(std::string_view old_ip, std::string_view new_ip);

// One exchange with a server host: the answer envelope, none for an empty
// answer, or the transport error.
using ClientInfoSend =
    std::function<Result<std::shared_ptr<const data::SMCMessage>>(const std::string& host)>;
// Tries the hosts once each in rotation from next, skipping local hosts:
// the decoded ClientInfo, the first server refusal or empty answer, else
// the last transport error; none and no error when every host was skipped.
// A refusal's error payload is read by handle_error.
using ClientInfoPtr = std::shared_ptr<const data::ClientInfo>;
Result<ClientInfoPtr> fetchClientInfoFromHosts(const std::vector<std::string>& hosts, size_t next,
                                               const ClientInfoSend& send,
                                               const std::function<Error(const data::SMCMessage&)>& handle_error);

struct AdapterNetworkHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::function<bool()> can_sync;
  std::function<std::vector<std::string>()> probed_interfaces;
  // One lookup through the interface; none (and no error) when no host was
  // tried.
  std::function<Result<ClientInfoPtr>(const std::string& iface)> fetch;
  // Re-optimises the interface after an IP change; true when it started.
  std::function<bool(const std::string& iface)> reoptimize;
  // Runs a lookup on a task of its own (inline when empty).
  std::function<void(std::function<void()>)> spawn;
  std::function<void(const std::string&)> log_debug, log_info;
};

class AdapterNetworks : public std::enable_shared_from_this<AdapterNetworks> {
 public:
  explicit AdapterNetworks(AdapterNetworkHooks hooks);

  uint32_t adapterASN(const std::string& iface);
  std::pair<std::string, uint32_t> adapterISP(const std::string& iface);
  std::optional<std::string> adapterIP(const std::string& iface);
  // The Country of the client information fetched over the interface, or "".
  std::string adapterCountry(const std::string& iface);
  void forgetAdapterNetworks(const std::vector<std::string>& names);
  void refreshAdapterNetworks();
  void lookupAdapterNetwork(const std::string& iface);
  void onAdapterPublicIPChanged(const std::string& iface, const std::string& old_ip, const std::string& new_ip);

 private:
  struct adapterNetwork {
    std::shared_ptr<const data::ClientInfo> info;
    runtime::MonoTime fetchedAt{};
    std::optional<runtime::MonoTime> failedAt;
    bool busy = false;
  };

  AdapterNetworkHooks hooks_;
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, adapterNetwork> nets_;  // under mu_
};

}  // namespace velkor::coordinator::legs
