// Running dedicated-IP tunnels: one WireGuard endpoint per configuration in
// use, its users (profiles and "app:" rules), its owner and its status.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound.h"
#include "adapter/views.h"
#include "common/netip/addr.h"
#include "common/network/dialer.h"
#include "coordinator/dedicated/config.h"
#include "coordinator/dedicated/store.h"
#include "option/endpoint.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::coordinator::dedicated {

inline constexpr std::string_view kAppUserPrefix = "app:";
inline constexpr runtime::Duration kEndpointRetry = std::chrono::seconds(10);
inline constexpr uint32_t kTunnelMTU = 1280;
inline constexpr uint16_t kDefaultKeepalive = 25;

std::string WireGuardTag(std::string_view config_id);
// SHA-256 of the text in 64 lowercase hex digits.
std::string ConfigDigest(std::string_view text);

// The carrier's relay session, recorded after each carrier dial.
struct WireGuardSession {
  std::shared_ptr<const data::Node> node;
  std::shared_ptr<const data::RelayRoute> relay_route;
  std::shared_ptr<const data::ServerVersion> server_version;
  common::uuid::UUID connection_id;
};

// What the tunnels need of the engine and the coordinator. Every call is
// made with the WireGuard mutex released.
class TunnelHost {
 public:
  virtual ~TunnelHost() = default;
  virtual runtime::Clock& Clock() = 0;
  virtual runtime::Context BaseContext() = 0;
  virtual bool HasEndpointManager() = 0;
  virtual Error CreateEndpoint(const std::string& tag, option::WireGuardEndpointOptions options) = 0;
  virtual bool HasEndpoint(const std::string& tag) = 0;
  virtual void RemoveEndpoint(const std::string& tag) = 0;
  virtual Result<common::netip::Addr> ResolveHost(const runtime::Context& ctx, std::string_view host) = 0;
  // The dialer through which the endpoint reaches its peer.
  virtual std::shared_ptr<common::network::Dialer> Upstream(std::string_view config_id) = 0;
  virtual void EmitStatus(const adapter::WireGuardStatus& status) = 0;
  // Starts a task that makes the carrier follow the tunnel's owner.
  virtual void FollowOwner(std::string_view config_id) = 0;
  // The health probe loop: runs until ctx ends.
  virtual void ProbeLoop(const runtime::Context& ctx, std::string_view config_id, std::string_view tag) = 0;
  virtual void LogDebug(std::string_view text) = 0;
};

class WireGuardTunnels {
 public:
  WireGuardTunnels(WireGuardStoreState* store, TunnelHost* host);
  ~WireGuardTunnels();

  // Tag of the tunnel the profile's rule sends into, empty for none; joins
  // or leaves as the profile's choice and route action say.
  std::string ProfileTunnel(std::string_view profile_id, std::string_view route_action);
  std::string Join(std::string_view user, const SavedWireGuard& config);
  void Stop(std::string_view user);
  void Ready();
  bool IsReady();
  void SetStatus(std::string_view config_id, const std::function<void(adapter::WireGuardStatus&)>& edit);
  adapter::WireGuardStatus Status(std::string_view profile_id);
  std::string Owner(std::string_view config_id);
  void Claim(std::string_view profile_id);
  void NoteSession(std::string_view config_id, const adapter::InboundContext& metadata, std::string echo_addr);
  void TunnelSession(std::string_view tag, adapter::InboundContext& metadata);
  // Closes every tunnel (the coordinator's end).
  void CloseAll();
  // Waits for the tunnels' tasks to return (after CloseAll).
  void WaitTasks();

  // Under the store's mutex.
  struct Tunnel {
    std::string config_id;
    std::string tag;
    std::string digest;
    runtime::Context ctx;
    runtime::CancelFunc cancel;
    std::set<std::string> users;
    std::string owner;
    adapter::WireGuardStatus status;
    std::string echo_at;
    std::optional<WireGuardSession> session;
    bool locating = false;
    std::optional<runtime::MonoTime> probe_started;
  };
  std::map<std::string, std::shared_ptr<Tunnel>>& RunningLocked() { return running_; }

  // The endpoint options of a parsed configuration and the resolved peer.
  static option::WireGuardEndpointOptions EndpointOptions(const WireGuardConfig& cfg, const common::netip::Addr& peer,
                                                          std::shared_ptr<common::network::Dialer> upstream);
  Error StartEndpoint(const runtime::Context& ctx, const std::string& config_id, const std::string& tag,
                      const std::string& text);
  Result<common::netip::Addr> EndpointIP(const runtime::Context& ctx, const std::string& config_id,
                                         std::string_view host);

 private:
  std::shared_ptr<Tunnel> LeaveLocked(Tunnel& t, const std::string& user, bool* follow);
  void Close(const std::vector<std::shared_ptr<Tunnel>>& tunnels);
  void Run(std::shared_ptr<Tunnel> t, SavedWireGuard config);
  runtime::Signal& ReadyGate();

  WireGuardStoreState* store_;
  TunnelHost* host_;
  std::map<std::string, std::shared_ptr<Tunnel>> running_;
  std::mutex gate_mu_;
  // Orders a tunnel task's endpoint creation against the tunnel's close, so
  // a tunnel closed while its peer resolved leaves no endpoint behind.
  std::mutex endpoint_mu_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
  std::unique_ptr<runtime::Signal> ready_;
};

// Waits d on the clock; false when ctx ended first.
bool WaitFor(const runtime::Context& ctx, runtime::Clock& clock, runtime::Duration d);

}  // namespace velkor::coordinator::dedicated
