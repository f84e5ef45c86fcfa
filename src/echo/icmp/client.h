// The ICMP echo probe client: the probe rides as an echo request's payload
// over a raw ICMP socket (a datagram ICMP socket where raw ones are not
// allowed), one per family, opened on first use. Used from one task.
#pragma once

#include <memory>

#include "echo/icmp/message.h"
#include "echo/probe/probe.h"

namespace velkor::echo::icmp {

namespace netip = common::netip;
namespace vrn = echo::vrn;

class Client final : public probe::Pinger {
 public:
  explicit Client(runtime::Duration timeout) : Timeout(timeout) {}
  Client(runtime::Duration timeout, probe::Binding binding) : Timeout(timeout), binding_(std::move(binding)) {}
  ~Client() override { (void)Close(); }

  // The port is ignored. A socket that cannot be opened (no right to, or
  // the binding failed) gives "permission denied". A destination-unreachable
  // answer to the probe ends it at once with the errno it stands for.
  Result<probe::Reply> Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain, uint32_t packet_id,
                            uint32_t seq, vrn::ConstBytes data, int port) override;
  Error Close() override;

  runtime::Duration Timeout;

 private:
  struct Sock {
    std::shared_ptr<common::socket::UDPConn> conn;
    bool ip_header = false;  // raw IPv4 sockets hand over the IP header too
    bool raw = false;        // sees ICMP errors as messages, not as queued reports
  };
  Error Open(bool v4, Sock& s);

  probe::Binding binding_;
  Sock v4_;
  Sock v6_;
};

const Error& ErrPermissionDenied();

inline std::unique_ptr<Client> NewClient(runtime::Duration timeout) { return std::make_unique<Client>(timeout); }
inline std::unique_ptr<Client> NewClientWithInterface(runtime::Duration timeout,
                                                      std::shared_ptr<common::control::InterfaceFinder> finder,
                                                      std::string name, int index) {
  return std::make_unique<Client>(timeout, probe::Binding{std::move(finder), std::move(name), index});
}

}  // namespace velkor::echo::icmp
