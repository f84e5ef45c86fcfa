// The health probes of running tunnels, the exit's location, and the pings
// of the saved configurations' servers.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/dedicated/probes.h"
#include "coordinator/dedicated/tunnels.h"

namespace velkor::coordinator::dedicated {

// A running tunnel's endpoint as the probes use it.
class ProbeEndpoint {
 public:
  virtual ~ProbeEndpoint() = default;
  // One echo through the tunnel to the relay's echo address (3 s limit).
  virtual Result<runtime::Duration> Echo(const runtime::Context& ctx, const std::string& echo_addr) = 0;
  // The last handshake; none when there was none.
  virtual std::optional<runtime::WallTime> LastHandshake() = 0;
  // The geolocation request through the tunnel (10 s limit).
  virtual Result<IPAPIAnswer> Locate(const runtime::Context& ctx) = 0;
};

class HealthHost {
 public:
  virtual ~HealthHost() = default;
  // None when the engine has no endpoint with the tag or it cannot be probed.
  virtual std::shared_ptr<ProbeEndpoint> Endpoint(const std::string& tag) = 0;
  struct EchoTarget {
    std::string addr;
    std::string relay_id;
  };
  // The relay echo target when the tunnel has none recorded (the owner's relay choice).
  virtual Result<EchoTarget> FindEchoTarget(const std::string& config_id) = 0;
  // Milliseconds of one ICMP ping of the configuration's server; 0 without an answer.
  virtual int64_t PingServer(const SavedWireGuard& config) = 0;
  virtual void EmitConfigs(const std::string& config_id) = 0;
  virtual void LogDebug(std::string_view text) = 0;
};

class WireGuardHealth {
 public:
  WireGuardHealth(WireGuardStoreState* store, WireGuardTunnels* tunnels, HealthHost* host, runtime::Clock& clock,
                  runtime::Context base);
  ~WireGuardHealth();

  void ProbeLoop(const runtime::Context& ctx, const std::string& config_id, const std::string& tag);
  void ProbeOnce(const runtime::Context& ctx, const std::string& config_id, const std::string& tag,
                 runtime::MonoTime started);
  Result<HealthHost::EchoTarget> EchoTarget(const std::string& config_id);
  void MaybeLocate(const std::string& config_id, std::shared_ptr<ProbeEndpoint> endpoint);
  int64_t Check(const std::string& config_id);
  std::map<std::string, int64_t> Pings();

 private:
  void Spawn(std::function<void()> fn);

  WireGuardStoreState* store_;
  WireGuardTunnels* tunnels_;
  HealthHost* host_;
  runtime::Clock& clock_;
  runtime::Context base_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace velkor::coordinator::dedicated
