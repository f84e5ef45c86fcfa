// Options records of the endpoints, by type word: "wireguard".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "option/shared.h"

namespace velkor::common::network {
// Settings of a WireGuard endpoint and its peers, and the overloads that tie them to JSON keys.
// The endpoint holds a list of peer records, each described by its own overload, and inherits the
// dialer settings, whose keys share the endpoint's object. Dialer is just declared here, which is
// enough for holding a shared_ptr to it.
class Dialer;
}

namespace velkor::option {

// Address is a single string paired with Port, unlike the endpoint's Address, which is a list of
// prefixes. Both use the key "address", but at different levels of the JSON.
struct WireGuardPeer {
  std::string Address;
  uint16_t Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  Listable<json::badoption::Prefix> AllowedIPs;
  uint16_t PersistentKeepaliveInterval = 0;
  std::vector<uint8_t> Reserved;  // written as standard Base64 text
};

struct WireGuardEndpointOptions : DialerOptions {
  bool System = false;
  std::string Name;
  uint32_t MTU = 0;
  Listable<json::badoption::Prefix> Address;
  std::string PrivateKey;
  uint16_t ListenPort = 0;
  std::vector<WireGuardPeer> Peers;
  Duration UDPTimeout;
  int Workers = 0;
  // When set (in memory only), carries the endpoint's own packets instead of
  // the dialer options.
  std::shared_ptr<common::network::Dialer> UpstreamDialer;
};

inline void JSONDescribe(json::Record<WireGuardPeer>& r) {
  using T = WireGuardPeer;
  r.Field("Address", &T::Address, "address,omitempty");
  r.Field("Port", &T::Port, "port,omitempty");
  r.Field("PublicKey", &T::PublicKey, "public_key,omitempty");
  r.Field("PreSharedKey", &T::PreSharedKey, "pre_shared_key,omitempty");
  r.Field("AllowedIPs", &T::AllowedIPs, "allowed_ips,omitempty");
  r.Field("PersistentKeepaliveInterval", &T::PersistentKeepaliveInterval, "persistent_keepalive_interval,omitempty");
  r.Field("Reserved", &T::Reserved, "reserved,omitempty");
}
// "address" and "private_key" lack omitempty and are written even when empty. UpstreamDialer is
// left out on purpose of being memory only: writing a record and reading it back loses it.
inline void JSONDescribe(json::Record<WireGuardEndpointOptions>& r) {
  using T = WireGuardEndpointOptions;
  r.Field("System", &T::System, "system,omitempty");
  r.Field("Name", &T::Name, "name,omitempty");
  r.Field("MTU", &T::MTU, "mtu,omitempty");
  r.Field("Address", &T::Address, "address");
  r.Field("PrivateKey", &T::PrivateKey, "private_key");
  r.Field("ListenPort", &T::ListenPort, "listen_port,omitempty");
  r.Field("Peers", &T::Peers, "peers,omitempty");
  r.Field("UDPTimeout", &T::UDPTimeout, "udp_timeout,omitempty");
  r.Field("Workers", &T::Workers, "workers,omitempty");
  internal::DescribeDialer(r);
}

}  // namespace velkor::option
