/*
 * Steers an outgoing socket to one interface by setting socket options on its raw descriptor
 * before it connects or binds. The two hook factories settle on a name or index and pass it to
 * BindToInterface0, which resolves the name if needed, sets the unicast option for the address
 * family and then binds stream sockets by index. Raw carries errors out of the descriptor
 * callback.
 */
#include "common/control/bind.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "common/network/network.h"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 76
#endif
#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace velkor::common::control {

namespace {

Error SetOption(int fd, int level, int name, const std::array<uint8_t, 4>& value) {
  if (setsockopt(fd, level, name, value.data(), value.size()) != 0) return exceptions::Errno(errno);
  return {};
}

Error SetUnicastIf(int fd, bool ipv6, uint32_t index) {
  return ipv6 ? SetOption(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, LinuxUnicastIfValue(true, index))
              : SetOption(fd, IPPROTO_IP, IP_UNICAST_IF, LinuxUnicastIfValue(false, index));
}

// Other socket types are left as they are and report success, so the caller can run this on any
// socket.
Error BindStream(int fd, int index) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return {};
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) return exceptions::Errno(errno);
  return {};
}

}  // namespace

std::array<uint8_t, 4> WindowsUnicastIfValue(bool ipv6, uint32_t index) {
  if (ipv6) return {uint8_t(index), uint8_t(index >> 8), uint8_t(index >> 16), uint8_t(index >> 24)};
  return {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
}

std::array<uint8_t, 4> LinuxUnicastIfValue(bool ipv6, uint32_t index) {
  // Shifting gives the same bytes on any host: index 0x01020304 becomes 1, 2, 3, 4.
  return {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
}

Error Raw(network::RawConn& conn, const std::function<Error(int fd)>& fn) {
  Error fn_err;
  // fn_err is captured by reference, so Control must have finished the callback when it returns.
  // If it does not run it, only its own error is reported.
  Error control_err = conn.Control([&](int fd) { fn_err = fn(fd); });
  return exceptions::Errors(fn_err, control_err);
}

Error BindToDeviceName(network::RawConn& conn, const std::string& name) {
  return Raw(conn, [&name](int fd) -> Error {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
      return exceptions::SyscallError("setsockopt SO_BINDTODEVICE", errno);
    }
    return {};
  });
}

Error BindToInterface0(InterfaceFinder* finder, network::RawConn& conn, std::string_view network,
                       std::string_view address, std::string_view interface_name, int interface_index,
                       bool prefer_name) {
  (void)prefer_name;  // no effect on this platform
  if (interface_name.empty() && interface_index == -1) {
    return exceptions::New("interface not found: ", interface_name);
  }
  metadata::Socksaddr dest = metadata::ParseSocksaddr(address);
  if (dest.IsIP() && network::IsVirtual(dest.Addr)) return {};
  std::string_view host, port;
  if (!metadata::SplitHostPort(address, &host, &port)) host = {};
  return Raw(conn, [&](int fd) -> Error {
    // A given index wins; the name is looked up only for -1, and only then is a finder needed.
    int index = interface_index;
    if (index == -1) {
      if (finder == nullptr) return exceptions::Errno(EINVAL);
      auto iface = finder->ByName(interface_name);
      if (!iface.Ok()) return iface.Err();
      index = iface->Index;
    }
    if (!host.empty()) {
      // The network word decides, not the address: anything but these three words, plain udp
      // included, takes the IPv6 option.
      bool v4 = network == "tcp4" || network == "udp4" || network == "ip4";
      if (Error err = SetUnicastIf(fd, !v4, uint32_t(index))) return err;
    } else {
      if (Error err = SetUnicastIf(fd, false, uint32_t(index))) return err;
      (void)SetUnicastIf(fd, true, uint32_t(index));  // the interface may have IPv6 off
    }
    return BindStream(fd, index);
  });
}

Func BindToInterface(std::shared_ptr<InterfaceFinder> finder, std::string interface_name, int interface_index) {
  // The hook owns the finder and the name, since it can run long after this returns.
  return [finder = std::move(finder), name = std::move(interface_name), interface_index](
             std::string_view network, std::string_view address, network::RawConn& conn) {
    return BindToInterface0(finder.get(), conn, network, address, name, interface_index, false);
  };
}

Func BindToInterfaceFunc(std::shared_ptr<InterfaceFinder> finder,
                         std::function<InterfaceChoice(std::string_view, std::string_view)> chooser) {
  return [finder = std::move(finder), chooser = std::move(chooser)](
             std::string_view network, std::string_view address, network::RawConn& conn) -> Error {
    InterfaceChoice c = chooser(network, address);
    // A chooser error ends the hook before the socket is touched.
    if (c.err) return c.err;
    return BindToInterface0(finder.get(), conn, network, address, c.name, c.index, false);
  };
}

}  // namespace velkor::common::control
