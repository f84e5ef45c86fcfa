// The DHCP transport: learns the DNS servers a network offers by sending a
// DHCPDISCOVER on that network's interface (named, or the default interface
// followed as it changes) and reading the OFFER; queries then go to those
// servers in the offer's order through plain UDP transports bound to the
// interface. The list is used for one hour (on the engine context's clock).
//
// Refreshes: while servers are held, a query that finds the list due starts
// one refresh on a task of its own and is answered through the held servers
// meanwhile; a failed refresh is logged and leaves the list and its age, so
// a later query tries again. Only with no servers held does a query wait for
// the fetch. Updates (age, default-interface change) run one at a time
// under update_access_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/control/finder.h"
#include "common/socket/socket.h"
#include "common/x/list/list.h"
#include "dns/transport/udp.h"
#include "tun/monitor/monitor.h"

namespace velkor::dns::transport::dhcp {

using message::Msg;

inline constexpr runtime::Duration kServerLifetime = std::chrono::hours(1);
inline constexpr runtime::Duration kFetchTimeout = std::chrono::seconds(60);
inline constexpr size_t kResponseBufferSize = 576;

class Transport final : public adapter::DNSTransport,
                        public DetourReporter,
                        public std::enable_shared_from_this<Transport> {
 public:
  Transport(const runtime::Context& ctx, adapter::LoggerPtr logger, TransportAdapter adapter,
            std::shared_ptr<adapter::NetworkManager> network_manager, std::string interface_name);
  ~Transport() override;

  std::string Type() const override { return adapter_.AdapterType(); }
  std::string Tag() const override { return adapter_.AdapterTag(); }
  std::vector<std::string> Dependencies() const override { return adapter_.AdapterDependencies(); }
  std::string Detour() const override { return adapter_.AdapterDetour(); }
  // At the start stage: the first fetch (its failure fails the start), then
  // the default-interface callback when no interface is named.
  Error Start(adapter::StartStage stage) override;
  // Closes the server transports (they stay held and open new sockets when
  // asked again) and stops following the default interface.
  Error Close() override;
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;

  // The held servers in the offer's order.
  std::vector<common::metadata::Socksaddr> Servers() const;
  // Whether a refresh task is running now.
  bool Refreshing() const { return refreshing_.load(); }

 private:
  using Servers_ = std::vector<std::shared_ptr<UDPTransport>>;

  std::shared_ptr<const Servers_> Held() const;
  bool Due() const;
  Error FetchServers();
  void StartRefresh();
  Error UpdateServers();
  void InterfaceUpdated();
  Result<common::control::Interface> FetchInterface();
  Error FetchServers0(const runtime::Context& ctx, const common::control::Interface& iface);
  Error FetchServersResponse(const std::shared_ptr<common::socket::UDPConn>& conn, uint32_t xid,
                             const common::control::Interface& iface);
  Error RecreateServers(const common::control::Interface& iface, const std::vector<common::metadata::Socksaddr>& servers);

  runtime::Context ctx_;
  adapter::LoggerPtr logger_;
  TransportAdapter adapter_;
  std::shared_ptr<adapter::NetworkManager> network_manager_;
  std::shared_ptr<common::control::InterfaceFinder> finder_;
  std::string interface_name_;

  std::mutex update_access_;  // one update at a time
  std::atomic<bool> refreshing_{false};

  mutable std::mutex access_;  // guards what follows
  std::shared_ptr<const Servers_> transports_;
  std::vector<common::metadata::Socksaddr> servers_;
  std::optional<runtime::MonoTime> updated_at_;
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> monitor_;
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> interface_callback_;
};

Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                            std::string tag, option::DHCPDNSServerOptions options);

}  // namespace velkor::dns::transport::dhcp
