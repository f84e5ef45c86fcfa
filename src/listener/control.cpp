/*
 * Builds hooks that set options on a raw socket and chains them into one. The option hooks reach
 * the descriptor through common::control::Raw and report a failed setsockopt as an Error. A
 * separate helper adds the address family to a network name.
 */
#include "listener/control.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/network/network.h"

namespace velkor::listener {

std::string ControlNetwork(std::string_view network, bool ipv6) {
  // "tcp" with ipv6 set becomes "tcp6", while "tcp4" keeps its own suffix whatever the flag says.
  if (!network.empty() && (network.back() == '4' || network.back() == '6')) return std::string(network);
  return std::string(network) + (ipv6 ? "6" : "4");
}

common::control::Func Append(common::control::Func a, common::control::Func b) {
  // An unset hook yields the other one, so the result is unset only when both are.
  if (!a) return b;
  if (!b) return a;
  return [a = std::move(a), b = std::move(b)](std::string_view network, std::string_view address,
                                              common::network::RawConn& conn) -> Error {
    if (Error e = a(network, address, conn)) return e;
    return b(network, address, conn);
  };
}

common::control::Func ReuseAddr() {
  return [](std::string_view, std::string_view, common::network::RawConn& conn) -> Error {
    return common::control::Raw(conn, [](int fd) -> Error {
      int one = 1;
      // The option affects a later bind, so this hook has to run before it.
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return common::exceptions::SyscallError("SETSOCKOPT SO_REUSEADDR", errno);
      }
      return {};
    });
  };
}

common::control::Func DisableUDPFragment() {
  return [](std::string_view net, std::string_view, common::network::RawConn& conn) -> Error {
    if (common::network::NetworkName(net) != "udp") return {};
    return common::control::Raw(conn, [net](int fd) -> Error {
      int value = IP_PMTUDISC_DO;
      if (net == "udp" || net == "udp4") {
        if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) != 0) {
          if (errno == ENOPROTOOPT) return {};
          return common::exceptions::SyscallError("SETSOCKOPT IP_MTU_DISCOVER IP_PMTUDISC_DO", errno);
        }
      }
      if (net == "udp" || net == "udp6") {
        value = IPV6_PMTUDISC_DO;
        // A plain "udp" socket may be IPv4, where this option fails with ENOPROTOOPT; that is not
        // treated as an error.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof value) != 0 && errno != ENOPROTOOPT) {
          return common::exceptions::SyscallError("SETSOCKOPT IPV6_MTU_DISCOVER IP_PMTUDISC_DO", errno);
        }
      }
      return {};
    });
  };
}

}  // namespace velkor::listener
