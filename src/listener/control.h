// Socket controls shared by the listener and the default dialer, and the
// network-namespace wrapper around socket creation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/control/bind.h"
#include "common/exceptions/exceptions.h"

namespace velkor::listener {

// The network name socket controls see: with the family digit ("tcp" on an
// IPv4 socket is "tcp4"), as the platform reports it.
std::string ControlNetwork(std::string_view network, bool ipv6);

// a then b; an error of a stops the chain. An empty side gives the other.
common::control::Func Append(common::control::Func a, common::control::Func b);

// SO_REUSEADDR on.
common::control::Func ReuseAddr();

// Don't-fragment on "udp", "udp4" and "udp6" sockets: IPv4 path-MTU
// discovery ("udp", "udp4"), then IPv6 ("udp", "udp6"). An IPv4 option the
// socket does not have ends the control with success.
common::control::Func DisableUDPFragment();

// Runs fn directly with an empty name; any other name fails with
// "get current netns: not implemented", without running fn.
template <class T>
Result<T> ListenNetworkNamespace(std::string_view name, const std::function<Result<T>()>& fn) {
  if (name.empty()) return fn();
  return common::exceptions::Cause(common::exceptions::New("not implemented"), "get current netns");
}

}  // namespace velkor::listener
