/*
 * Reduces network names to their family by prefix, sorts addresses by combining netip::Addr
 * predicates, and keeps one process-wide error value for refused networks.
 */
#include "common/network/network.h"

#include "common/exceptions/exceptions.h"

namespace velkor::common::network {

std::string_view NetworkName(std::string_view network) {
  if (network.starts_with("tcp")) return "tcp";
  if (network.starts_with("udp")) return "udp";
  if (network.starts_with("ip")) return "ip";
  // The result here is the caller's own view, so it is valid only while the caller's string lives.
  return network;
}

bool IsPublicAddr(const netip::Addr& addr) {
  return !(addr.IsPrivate() || addr.IsLoopback() || addr.IsMulticast() || addr.IsLinkLocalUnicast() ||
           addr.IsInterfaceLocalMulticast() || addr.IsUnspecified());
}

bool IsVirtual(const netip::Addr& addr) {
  return addr.IsLoopback() || addr.IsMulticast() || addr.IsInterfaceLocalMulticast();
}

const Error& ErrUnknownNetwork() {
  static const Error e = exceptions::New("unknown network");
  return e;
}

}  // namespace velkor::common::network
