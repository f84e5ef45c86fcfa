// The UDP echo probe client: one socket per family, opened on first use,
// one exchange at a time per family. A socket is kept after a time-out and
// replaced after any other failure. An ICMP error about the probe (port or
// host unreachable, refused by a firewall) ends it at once with that errno.
#pragma once

#include <memory>
#include <mutex>

#include "echo/probe/probe.h"

namespace velkor::echo::udp {

namespace netip = common::netip;
namespace vrn = echo::vrn;

class Client final : public probe::Pinger {
 public:
  explicit Client(runtime::Duration timeout) : Timeout(timeout) {}
  Client(runtime::Duration timeout, probe::Binding binding) : Timeout(timeout), binding_(std::move(binding)) {}
  ~Client() override { (void)Close(); }

  // Accepts the first datagram that parses as an answer (packet type 2)
  // with the probe's packet id and sequence number, from any sender.
  Result<probe::Reply> Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain, uint32_t packet_id,
                            uint32_t seq, vrn::ConstBytes data, int port) override;
  // The next Ping opens new sockets.
  Error Close() override;

  // The local address of a family's socket, empty when none is open (tests).
  common::socket::Address LocalAddress(bool v4);

  runtime::Duration Timeout;

 private:
  probe::Binding binding_;
  std::mutex mu4_;
  std::shared_ptr<common::socket::UDPConn> c4_;  // guarded by mu4_
  std::mutex mu6_;
  std::shared_ptr<common::socket::UDPConn> c6_;  // guarded by mu6_
};

inline std::unique_ptr<Client> NewClient(runtime::Duration timeout) { return std::make_unique<Client>(timeout); }
inline std::unique_ptr<Client> NewClientWithInterface(runtime::Duration timeout,
                                                      std::shared_ptr<common::control::InterfaceFinder> finder,
                                                      std::string name, int index) {
  return std::make_unique<Client>(timeout, probe::Binding{std::move(finder), std::move(name), index});
}

}  // namespace velkor::echo::udp
