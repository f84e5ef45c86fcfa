// The TUN inbound: opens the virtual adapter, puts a packet stack on it and
// hands every connection and flow the stack terminates to the router, after
// the router's pre-match verdict let the stack accept it. Where the engine
// runs the traffic meter or the per-application NAT table, its capture feed
// (feed.h) gives them, and the coordinator's traffic report, what the packet
// filter's capture gives them; the router's choices reach it through the
// run's RouteWatch.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adapter/inbound/registry.h"
#include "adapter/router.h"
#include "geoip/reader.h"
#include "option/inbound.h"
#include "process/searcher.h"
#include "protocol/tun/feed.h"
#include "runtime/task.h"
#include "tun/options/options.h"
#include "tun/tun.h"
#include "tun/tun_stack.h"

namespace velkor::protocol::tun {

namespace vtun = ::velkor::tun;

// "START:END", each number in the base its prefix names (0x, 0o or a
// leading zero, 0b; decimal otherwise).
Result<vtun::options::UIDRange> ParseUIDRange(std::string_view text);

// The device's MTU bounds: at most what a TUN device takes, at least what
// each configured family needs.
inline constexpr uint32_t kMaxMTU = 65535;
inline constexpr uint32_t kMinIPv4MTU = 68;
inline constexpr uint32_t kMinIPv6MTU = 1280;
// "mtu: N is above …" / "… is below …" when mtu is out of them.
Error CheckMTU(uint32_t mtu, bool ipv4, bool ipv6);

class Inbound final : public adapter::inbound::Adapter, public std::enable_shared_from_this<Inbound> {
 public:
  // Validates the options; nothing is opened. The network manager comes
  // from the context's service registry.
  static Result<std::shared_ptr<Inbound>> New(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                              adapter::LoggerPtr logger, std::string tag,
                                              option::TunInboundOptions options);
  ~Inbound() override;

  // "start" opens the device and builds the stack; "post-start" starts
  // the stack, then the device (its addresses and routes).
  Error Start(adapter::StartStage stage) override;
  // The stack, then the device; the last failure.
  Error Close() override;

  Error PrepareConnection(std::string_view network, const vtun::Socksaddr& source,
                          const vtun::Socksaddr& destination);
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> conn,
                       const vtun::Socksaddr& source, const vtun::Socksaddr& destination,
                       common::network::CloseHandler on_close);
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::PacketConn> conn,
                             const vtun::Socksaddr& source, const vtun::Socksaddr& destination,
                             common::network::CloseHandler on_close);

  // The device options (the computed name once "start" ran).
  const vtun::options::Options& TunOptions() const { return tun_options_; }
  runtime::Duration UDPTimeout() const { return udp_timeout_; }
  std::shared_ptr<vtun::Tun> Device() const { return tun_if_; }
  // The capture feed once "start" made one (null without meter and table).
  std::shared_ptr<CaptureFeed> Feed() const { return feed_; }

 private:
  class WeakHandler;
  Inbound(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, adapter::LoggerPtr logger,
          std::string tag);
  adapter::InboundContext Metadata(const vtun::Socksaddr& source, const vtun::Socksaddr& destination) const;
  std::shared_ptr<const geoip::Geo> Country(const vtun::Socksaddr& destination) const;
  Error StartInterface();
  Error PostStart();
  // Builds the feed from the engine's registry; null when it has nothing to feed.
  std::shared_ptr<CaptureFeed> NewFeed();
  // The owner search and the feed's decision for a connection or flow.
  void Admit(const runtime::Context& ctx, adapter::InboundContext& md, bool tcp);
  // The traffic report to the registry's coordinator, once a second until
  // ctx ends.
  static void Report(const runtime::Context& ctx, CaptureFeed& feed);

  const runtime::Context ctx_;
  const std::shared_ptr<adapter::Router> router_;
  const adapter::LoggerPtr logger_;
  std::shared_ptr<adapter::NetworkManager> network_manager_;
  std::shared_ptr<geoip::Reader> geo_reader_;
  vtun::options::Options tun_options_;
  runtime::Duration udp_timeout_{};
  std::string stack_name_;
  std::shared_ptr<vtun::Tun> tun_if_;
  std::shared_ptr<vtun::Stack> tun_stack_;
  // Set by "start", before the stack makes connections.
  std::shared_ptr<process::Searcher> searcher_;
  std::shared_ptr<CaptureFeed> feed_;
  std::shared_ptr<RouteWatch> route_watch_;
  runtime::CancelFunc stop_report_;
  runtime::Task report_;
};

}  // namespace velkor::protocol::tun
