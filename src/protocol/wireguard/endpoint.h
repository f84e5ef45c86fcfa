// The engine's WireGuard endpoint: one tunnel as an outbound (dials inside
// the tunnel, names resolved through the DNS router) and as an inbound
// (connections and flows peers open through the tunnel go to the router).
// It adapts the transport endpoint (transport/wireguard) to the engine's
// contracts and start stages. Registered under "wireguard".
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/handshake.h"
#include "adapter/router.h"
#include "option/endpoint.h"
#include "transport/wireguard/endpoint.h"
#include "tun/tun_stack.h"

namespace velkor::protocol::wireguard {

// What the engine hands in beside the options record.
struct EndpointDeps {
  // The dialer built from the options' dialer fields; it may resolve names.
  // Used when the options carry no UpstreamDialer.
  std::shared_ptr<common::network::Dialer> DefaultDialer;
  // A dialer bound to a named interface (system devices).
  std::function<std::shared_ptr<common::network::Dialer>(const std::string&)> CreateDialer;
  // Ports of this machine's loopback services the user opened to the
  // tunnel's peers: traffic to the tunnel's own addresses on these ports is
  // turned to the loopback address; to other ports it is refused.
  std::set<uint16_t> OpenLocalPorts;
};

class Endpoint final : public adapter::Endpoint,
                       public velkor::tun::Handler,
                       public adapter::InterfaceUpdateListener,
                       public adapter::HandshakeReporter,
                       public std::enable_shared_from_this<Endpoint> {
 public:
  static Result<std::shared_ptr<Endpoint>> New(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                               adapter::LoggerPtr logger, std::string tag,
                                               const option::WireGuardEndpointOptions& options, EndpointDeps deps = {});

  std::string Type() const override { return "wireguard"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override;
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                              const common::metadata::Socksaddr& destination) override;
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& destination) override;

  runtime::WallTime LastHandshake() override;
  void InterfaceUpdated() override;

  Error PrepareConnection(std::string_view network, const common::metadata::Socksaddr& source,
                          const common::metadata::Socksaddr& destination) override;
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> conn,
                       const common::metadata::Socksaddr& source, const common::metadata::Socksaddr& destination,
                       common::network::CloseHandler onClose) override;
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::PacketConn> conn,
                             const common::metadata::Socksaddr& source,
                             const common::metadata::Socksaddr& destination,
                             common::network::CloseHandler onClose) override;

  transport::wireguard::Endpoint& Transport() { return *endpoint_; }

 private:
  Endpoint() = default;
  // The loopback address the destination is turned to, when it is one of
  // ours; none otherwise.
  std::optional<common::metadata::Socksaddr> LocalTarget(const common::metadata::Socksaddr& destination) const;
  bool IsLocal(const common::metadata::Socksaddr& destination) const;
  Result<std::vector<common::netip::Addr>> LookupAll(const runtime::Context& ctx, const std::string& name);

  runtime::Context ctx_;
  std::string tag_;
  std::vector<std::string> dependencies_;
  std::shared_ptr<adapter::Router> router_;
  std::shared_ptr<adapter::DNSRouter> dnsRouter_;
  adapter::LoggerPtr logger_;
  std::vector<common::netip::Prefix> localAddresses_;
  std::set<uint16_t> openLocalPorts_;
  std::shared_ptr<transport::wireguard::Endpoint> endpoint_;
};

}  // namespace velkor::protocol::wireguard
