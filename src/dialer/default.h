// The default dialer: the one place where the engine opens sockets of its
// own toward the network. Everything it adds to a socket (interface binding,
// the network manager's interface policy, address reuse, don't-fragment) is
// a step of the dial chain or the listen chain, run on each new socket
// before it connects or binds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/router.h"
#include "common/control/bind.h"
#include "common/network/dialer.h"
#include "common/socket/socket.h"
#include <atomic>
#include "constant/network.h"
#include "option/shared.h"
#include "runtime/context.h"

namespace velkor::dialer {

using common::metadata::Socksaddr;
using common::network::Conn;
using common::network::DatagramConn;

inline constexpr runtime::Duration kDefaultConnectTimeout = std::chrono::seconds(5);
inline constexpr int kKeepAlivePeriodSeconds = 600;
inline constexpr runtime::Duration kDefaultInterfaceFallbackDelay = std::chrono::milliseconds(300);
inline constexpr runtime::Duration kFastFallbackWindow = std::chrono::seconds(15);

// The platform dialer's settings.
struct PlatformDialer {
  runtime::Duration timeout = kDefaultConnectTimeout;
  common::socket::Address local;  // not valid: any address
  int keep_alive_idle = -1;
  common::control::Func control;
  bool fast_open = false;  // stream dialers only
  // The direct outbound's: every address dialed passes the loopback guard
  // of the dial's context (listener::CheckDialAddress).
  bool guard_loopback = false;

  // network "tcp*" or "udp*"; the destination must carry an IP address.
  Result<std::shared_ptr<Conn>> Dial(const runtime::Context& ctx, std::string_view network,
                                     const Socksaddr& destination) const;
  // A stream dial whose SYN carries the opening bytes.
  Result<std::shared_ptr<Conn>> DialFastOpen(const runtime::Context& ctx, std::string_view network,
                                             const Socksaddr& destination, common::io::ConstBytes opening) const;
};

// The listen configuration for packet sockets.
struct PlatformListener {
  common::control::Func control;
  // address: "" (any address and port) or a Socksaddr text.
  Result<std::shared_ptr<DatagramConn>> Listen(std::string_view network, std::string_view address) const;
};

// A dialer that picks interfaces by network strategy itself.
class ParallelInterfaceDialer : public common::network::Dialer {
 public:
  virtual Result<std::shared_ptr<Conn>> DialParallelInterface(
      const runtime::Context& ctx, std::string_view network, const Socksaddr& destination,
      std::optional<constant::NetworkStrategy> strategy, const std::vector<constant::InterfaceType>& network_type,
      const std::vector<constant::InterfaceType>& fallback_network_type, runtime::Duration fallback_delay) = 0;
  virtual Result<std::shared_ptr<DatagramConn>> ListenSerialInterfacePacket(
      const runtime::Context& ctx, const Socksaddr& destination, std::optional<constant::NetworkStrategy> strategy,
      const std::vector<constant::InterfaceType>& network_type,
      const std::vector<constant::InterfaceType>& fallback_network_type, runtime::Duration fallback_delay) = 0;
};

// Offered by a network manager that can bind each socket to the interface
// chosen for its destination (tested at run time).
class InterfaceOverrider {
 public:
  virtual ~InterfaceOverrider() = default;
  virtual common::control::Func OverrideInterfaceFunc() = 0;
};

class DefaultDialer final : public ParallelInterfaceDialer, public std::enable_shared_from_this<DefaultDialer> {
 public:
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                            const Socksaddr& destination) override;
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                     const Socksaddr& destination) override;
  Result<std::shared_ptr<Conn>> DialParallelInterface(
      const runtime::Context& ctx, std::string_view network, const Socksaddr& destination,
      std::optional<constant::NetworkStrategy> strategy, const std::vector<constant::InterfaceType>& network_type,
      const std::vector<constant::InterfaceType>& fallback_network_type, runtime::Duration fallback_delay) override;
  Result<std::shared_ptr<DatagramConn>> ListenSerialInterfacePacket(
      const runtime::Context& ctx, const Socksaddr& destination, std::optional<constant::NetworkStrategy> strategy,
      const std::vector<constant::InterfaceType>& network_type,
      const std::vector<constant::InterfaceType>& fallback_network_type, runtime::Duration fallback_delay) override;

  // For tests and diagnostics.
  const PlatformDialer& Dialer4() const { return dialer4_; }
  const PlatformDialer& Dialer6() const { return dialer6_; }
  const PlatformDialer& UDPDialer4() const { return udp_dialer4_; }
  const PlatformListener& UDPListener() const { return udp_listener_; }
  const std::string& UDPAddr4() const { return udp_addr4_; }
  const std::string& UDPAddr6() const { return udp_addr6_; }
  // The time of the last dial won by a fallback interface; zero: none.
  runtime::MonoTime LastFallback() const;
  // Marks this as the dialer of the direct outbound, whose destinations are
  // the clients' own: the loopback guard applies to its dials and datagrams.
  void GuardLoopback();

 private:
  friend Result<std::shared_ptr<DefaultDialer>> NewDefault(const runtime::Context& ctx,
                                                           const option::DialerOptions& options);
  DefaultDialer() = default;
  Result<std::shared_ptr<DatagramConn>> Listen(const Socksaddr& destination);

  PlatformDialer dialer4_, dialer6_, udp_dialer4_, udp_dialer6_;
  PlatformListener udp_listener_;
  std::string udp_addr4_, udp_addr6_;
  std::string udp_addr_any_;  // unspecified listens when set (a fixed port without bind address)
  std::string netns_;
  bool guard_loopback_ = false;
  // Weak: the network manager holds the outbound manager, whose outbounds
  // hold their dialers.
  std::weak_ptr<adapter::NetworkManager> network_manager_;
  std::optional<constant::NetworkStrategy> network_strategy_;
  std::vector<constant::InterfaceType> network_type_, fallback_network_type_;
  runtime::Duration network_fallback_delay_{};
  // Nanoseconds on the dial context's clock; 0: none.
  std::atomic<int64_t> network_last_fallback_{0};
};

Result<std::shared_ptr<DefaultDialer>> NewDefault(const runtime::Context& ctx, const option::DialerOptions& options);

}  // namespace velkor::dialer
