// The per-connection metadata record and the small records of the same
// package: fake-IP pool state, relay issue, server-link status, network
// interface and Wi-Fi state.
//
// A record is a plain value. Whoever passes it down passes a copy; the
// references inside (node, profile, states, route, credentials, process,
// country) are shared, read-only data of other packages. A task that needs to
// change a record held in a context takes its own copy first (ExtendContext,
// OverrideContext) and changes only that.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/control/interface.h"
#include "common/metadata/addr.h"
#include "common/netip/addr.h"
#include "common/network/conn.h"
#include "common/network/dialer.h"
#include "common/network/handshake.h"
#include "common/typed.h"
#include "common/uuid/uuid.h"
#include "constant/network.h"
#include "data/fwd.h"  // records owned by the schema; the metadata only refers to them
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::vkgeo {
struct Geo;
}
namespace velkor::geoip {
using Geo = vkgeo::Geo;
}
namespace velkor::process {
struct Info;
}

namespace velkor::adapter {

using common::metadata::Socksaddr;
using common::network::Conn;
using common::network::PacketConn;

// Why no relay could be given to a connection.
struct RelayIssue {
  std::string Code;
  std::string Detail;
  bool Rejected() const { return !Code.empty(); }
  bool operator==(const RelayIssue&) const = default;
};

// The coordinator's records a find-node rule routes for, handed to the
// router's action beside the rule's options (which know nothing of them);
// a matched connection's metadata takes them.
struct FindNodeSubject {
  std::shared_ptr<const data::Title> Title;
  std::shared_ptr<const data::TitleState> TitleState;
  std::shared_ptr<const data::Profile> Profile;
  std::shared_ptr<const data::ProfileState> ProfileState;
};

struct InboundContext {
  std::string Inbound;
  std::string InboundType;
  uint8_t IPVersion = 0;
  std::string Network;
  Socksaddr Source;
  Socksaddr Destination;
  std::string User;
  std::string Outbound;

  common::uuid::UUID ConnectionID;
  Socksaddr RelayServer;  // reserved
  std::string ServiceID;  // reserved
  std::shared_ptr<const data::Node> Node;
  std::shared_ptr<const data::Profile> Profile;
  std::shared_ptr<const data::Title> Title;
  std::shared_ptr<const data::TitleState> TitleState;
  // A relay refresh replaces these two while the session's tasks read them.
  common::SharedSlot<const data::ProfileState> ProfileState;
  common::SharedSlot<const data::RelayRoute> RelayRoute;
  std::shared_ptr<const data::ServerVersion> ServerVersion;
  std::shared_ptr<const data::CredentialsPayload> Credentials;
  adapter::RelayIssue RelayIssue;
  std::vector<std::string> ExcludeRelays;

  // Sniffer
  std::string Protocol;
  std::string Domain;
  std::string Client;
  std::any SniffContext;

  // Route options
  Socksaddr OriginDestination;
  Socksaddr RouteOriginalDestination;
  bool UDPDisableDomainUnmapping = false;
  bool UDPConnect = false;
  runtime::Duration UDPTimeout{};
  // A stream ends when nothing moved either way for StreamIdleTimeout, or,
  // once one direction has ended, when the other moved nothing for
  // StreamHalfCloseTimeout. Zero: no limit (the inbounds that relay other
  // hosts' streams set them).
  runtime::Duration StreamIdleTimeout{};
  runtime::Duration StreamHalfCloseTimeout{};
  std::optional<constant::NetworkStrategy> NetworkStrategy;
  std::vector<constant::InterfaceType> NetworkType;
  std::vector<constant::InterfaceType> FallbackNetworkType;
  runtime::Duration FallbackDelay{};
  // The interface the direct outbound dials this connection by (a program's
  // interface route under TUN capture); empty: the default.
  std::string BindInterface;

  std::vector<common::netip::Addr> DestinationAddresses;
  std::shared_ptr<const geoip::Geo> SourceGeoIPCode;  // reserved
  std::shared_ptr<const geoip::Geo> GeoIPCode;
  std::shared_ptr<const process::Info> ProcessInfo;
  uint16_t QueryType = 0;
  std::string DNSProfileID;
  std::function<std::shared_ptr<Conn>(std::shared_ptr<Conn>)> UpstreamConnWrapper;

  // Rule-matching scratch, owned by the task that matches.
  bool IPCIDRMatchSource = false;
  bool IPCIDRAcceptEmpty = false;
  bool SourceAddressMatch = false;
  bool SourcePortMatch = false;
  bool DestinationAddressMatch = false;
  bool DestinationPortMatch = false;
  bool DidMatch = false;
  bool IgnoreDestinationIPCIDRMatch = false;

  // Clears the scratch before each rule; IgnoreDestinationIPCIDRMatch is the
  // DNS rule pass's own and stays.
  void ResetRuleCache();
};

// The record stored in the context, or null.
std::shared_ptr<InboundContext> ContextFrom(const runtime::Context& ctx);
runtime::Context WithContext(const runtime::Context& ctx, std::shared_ptr<InboundContext> metadata);
// A child context holding a new record: a full copy of the context's record,
// or an empty one when it has none.
std::pair<runtime::Context, std::shared_ptr<InboundContext>> ExtendContext(const runtime::Context& ctx);
// A child context holding a full copy of the context's record; the context
// itself when it holds none.
runtime::Context OverrideContext(const runtime::Context& ctx);

// Status of the coordination-server link.
struct ConnectionStatus {
  int value = 0;
  // "disconnected", "connected", "reconnecting"; "idle" for anything else.
  std::string String() const;
  auto operator<=>(const ConnectionStatus&) const = default;
};
inline constexpr ConnectionStatus ConnectionStatusDisconnected{0};
inline constexpr ConnectionStatus ConnectionStatusConnected{1};
inline constexpr ConnectionStatus ConnectionStatusReconnecting{2};

// State of the fake-IP pools and its binary form: four length-prefixed
// elements (two prefixes, two addresses), big-endian.
struct FakeIPMetadata {
  common::netip::Prefix Inet4Range;
  common::netip::Prefix Inet6Range;
  common::netip::Addr Inet4Current;
  common::netip::Addr Inet6Current;

  Result<std::string> MarshalBinary() const;
  // On error the elements decoded so far stay in the record.
  Error UnmarshalBinary(std::string_view data);
  bool operator==(const FakeIPMetadata&) const = default;
};

struct NetworkInterface : common::control::Interface {
  constant::InterfaceType Type;
  std::vector<std::string> DNSServers;
  bool Expensive = false;
  bool Constrained = false;

  // The host interface part only; the fields above take no part.
  using common::control::Interface::Equals;
  common::control::NetInterface NetInterface() const { return ToNetInterface(); }
};

struct WIFIState {
  std::string SSID;
  std::string BSSID;
  bool operator==(const WIFIState&) const = default;
};

using ConnectionHandlerFunc =
    std::function<void(const runtime::Context&, std::shared_ptr<Conn>, InboundContext, common::network::CloseHandler)>;
using PacketConnectionHandlerFunc = std::function<void(const runtime::Context&, std::shared_ptr<PacketConn>,
                                                       InboundContext, common::network::CloseHandler)>;

// What a protocol library calls to hand back sub-connections with their own
// addresses (the upstream handler contract).
class UpstreamHandlerAdapterEx : public common::network::TCPConnectionHandlerEx,
                                 public common::network::UDPConnectionHandlerEx {};

// Turns the upstream contract into calls of record-based handlers: each call
// copies the stored record and takes the given source and destination where
// they are valid.
std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               ConnectionHandlerFunc connection_handler,
                                                               PacketConnectionHandlerFunc packet_handler);

}  // namespace velkor::adapter
