// Socket-control hooks, and binding an outgoing socket to one interface
// whatever the routing table says.
//
// On Linux IP_UNICAST_IF and IPV6_UNICAST_IF both take the index in network
// byte order and steer datagrams only; a stream socket is also bound with
// SO_BINDTOIFINDEX, since the unicast options leave its connect to the
// routing table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/control/finder.h"
#include "common/network/conn.h"

namespace velkor::common::control {

// Runs before a socket connects or binds.
using Func = std::function<Error(std::string_view network, std::string_view address, network::RawConn& conn)>;

// Runs fn with the descriptor; Errors of fn's error, then Control's.
Error Raw(network::RawConn& conn, const std::function<Error(int fd)>& fn);

Error BindToInterface0(InterfaceFinder* finder, network::RawConn& conn, std::string_view network,
                       std::string_view address, std::string_view interface_name, int interface_index,
                       bool prefer_name);
Func BindToInterface(std::shared_ptr<InterfaceFinder> finder, std::string interface_name, int interface_index);
// Binds the socket to the interface of that name (SO_BINDTODEVICE), for a
// dial that is given a name and no finder.
Error BindToDeviceName(network::RawConn& conn, const std::string& name);

struct InterfaceChoice {
  std::string name;
  int index = -1;
  Error err;
};
Func BindToInterfaceFunc(std::shared_ptr<InterfaceFinder> finder,
                         std::function<InterfaceChoice(std::string_view network, std::string_view address)> chooser);

// Routing marks do not exist on this platform: no hook.
inline Func RoutingMark(int mark) { return nullptr; }

// The 4 option bytes for an index: the Windows form (IPv4 big-endian, IPv6
// in the host order of that platform, little-endian) and the Linux form
// (big-endian for both).
std::array<uint8_t, 4> WindowsUnicastIfValue(bool ipv6, uint32_t index);
std::array<uint8_t, 4> LinuxUnicastIfValue(bool ipv6, uint32_t index);

}  // namespace velkor::common::control
