// The transport endpoint: one WireGuard tunnel. It checks and converts the
// tunnel's options and builds its Device; Start makes the client bind and
// the WireGuard device over them and configures it with the "set" text.
// Then it dials and listens through the tunnel, reports the latest
// handshake, re-binds, follows the engine's pause manager, and closes.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/metadata/addr.h"
#include "runtime/clock.h"
#include "transport/wireguard/devices.h"

namespace velkor::service::pause {
class Manager;
struct CallbackEntry;
}  // namespace velkor::service::pause

namespace velkor::transport::wireguard {

class ClientBind;

struct PeerOptions {
  common::metadata::Socksaddr Endpoint;  // IP and port, domain and port, or empty
  std::string PublicKey;                 // standard Base64
  std::string PreSharedKey;              // standard Base64, may be empty
  std::vector<common::netip::Prefix> AllowedIPs;
  uint16_t PersistentKeepaliveInterval = 0;
  std::vector<uint8_t> Reserved;  // empty or exactly 3 bytes
};

struct EndpointOptions {
  runtime::Context Context;
  std::shared_ptr<common::logger::Logger> Logger;
  bool System = false;
  std::shared_ptr<tun::Handler> Handler;
  runtime::Duration UDPTimeout = std::chrono::seconds(10);
  std::shared_ptr<common::network::Dialer> Dialer;  // carries the encrypted datagrams
  std::function<std::shared_ptr<common::network::Dialer>(const std::string&)> CreateDialer;
  std::string Name;
  uint32_t MTU = 0;  // 0: 1408
  std::vector<common::netip::Prefix> Address;
  std::string PrivateKey;  // standard Base64
  uint16_t ListenPort = 0;
  std::function<Result<common::netip::Addr>(const std::string& domain)> ResolvePeer;
  std::vector<PeerOptions> Peers;
  int Workers = 0;
  // From the engine's network manager (system kinds only).
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor;
  runtime::Clock* Clock = nullptr;
};

class Endpoint {
 public:
  static Result<std::shared_ptr<Endpoint>> New(EndpointOptions options);
  ~Endpoint();

  Error Start(bool resolve);
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                              const common::metadata::Socksaddr& destination);
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                                      const common::metadata::Socksaddr& destination);
  // The zero time when no peer has completed a handshake.
  runtime::WallTime LastHandshake();
  Error BindUpdate();
  // Releases the WireGuard device, the device (with its stack and routes)
  // and the pause registration, whatever start got to. Always succeeds.
  Error Close();

  // The interface part of the configuration text and the peers' lines.
  std::string ConfigText() const;
  const std::vector<common::netip::Prefix>& AllowedAddress() const { return allowedAddress_; }
  std::shared_ptr<Device> TunDevice() const { return tunDevice_; }
  std::shared_ptr<ClientBind> Bind() const;
  // The WireGuard device once a start did the work.
  std::shared_ptr<WireGuardDevice> WireGuard() const {
    std::lock_guard lock(deviceMu_);
    return device_;
  }

 private:
  struct PeerConfig {
    common::metadata::Socksaddr destination;
    std::optional<RemoteEndpoint> endpoint;
    std::string publicKeyHex, preSharedKeyHex;
    std::vector<common::netip::Prefix> allowedIPs;
    uint16_t keepalive = 0;
    std::array<uint8_t, 3> reserved{};
  };
  Endpoint() = default;
  static bool NeedsResolving(const PeerConfig& p);

  EndpointOptions options_;
  std::vector<PeerConfig> peers_;
  std::string ipcConf_;
  std::vector<common::netip::Prefix> allowedAddress_;
  std::shared_ptr<Device> tunDevice_;

  std::mutex mu_;  // serialises Start and Close
  bool started_ = false, closed_ = false;
  std::shared_ptr<ClientBind> bind_;
  mutable std::mutex deviceMu_;
  std::shared_ptr<WireGuardDevice> device_;  // guarded by deviceMu_; set at the end of a successful start
  std::shared_ptr<service::pause::Manager> pauseManager_;
  std::shared_ptr<service::pause::CallbackEntry> pauseCallback_;
  std::shared_ptr<std::atomic<bool>> pauseState_ = std::make_shared<std::atomic<bool>>(true);  // true: up
  std::shared_ptr<std::mutex> pauseApplyMu_ = std::make_shared<std::mutex>();
};

}  // namespace velkor::transport::wireguard
