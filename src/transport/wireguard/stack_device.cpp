// The stack device. Packets the stack sends wait on `outbound` (at most
// 256, the stack's sender waits beyond that) with a reference each, until
// the WireGuard device's reader copies one out; packets from peers are
// copied into new stack packets and delivered to the dispatcher on the
// WireGuard device's receive task.
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "transport/wireguard/devices.h"
#include "transport/wireguard/ip_endpoint.h"
#include "transport/wireguard/stack_udp.h"
#include "tun/stack/errors.h"
#include "tun/stack/tcpadapter/conn.h"
#include "tun/tcp_forwarder.h"
#include "tun/udp_forwarder.h"
#include "tun/userspace_stack.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;
namespace stack = tun::stack;

namespace {

// The stack's side of the device.
class WireEndpoint final : public IPLinkEndpoint {
 public:
  using IPLinkEndpoint::IPLinkEndpoint;
  // Reports how many packets were queued before the channel closed: if the second of three is
  // refused, the result is 1 with the abort error.
  stack::WriteResult WritePackets(std::span<const stack::PacketBufferPtr> pkts) override {
    for (size_t i = 0; i < pkts.size(); i++) {
      if (!outbound.Send(pkts[i])) return {i, stack::ErrAborted()};  // closed for send
    }
    return {pkts.size(), {}};
  }

  runtime::Chan<stack::PacketBufferPtr> outbound{256};
};

// A device with no system interface: its far side is a userspace stack. Fields are public because
// NewStackDevice fills them in after construction, and the methods rely on stack_ and endpoint_
// being set.
class StackDevice final : public Device {
 public:
  // Waits for one packet and returns it alone, which agrees with a BatchSize of 1. The packet is
  // placed after `offset` bytes, and sizes[0] leaves those out: with offset 16, a 1400-byte packet
  // needs a buffer of 1416. The fit test compares the buffer with offset first, so that the
  // unsigned subtraction after it cannot wrap.
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    for (;;) {
      auto pkt = endpoint_->outbound.Recv();
      if (!pkt) return exceptions::ErrFileClosed();
      auto bytes = (*pkt)->AsSpan();
      // A packet that does not fit is dropped and counted, never cut.
      if (bufs.empty() || bufs[0].size() < offset || bytes.size() > bufs[0].size() - offset) {
        oversize_++;
        continue;
      }
      std::memcpy(bufs[0].data() + offset, bytes.data(), bytes.size());
      sizes[0] = bytes.size();
      return size_t(1);
    }
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    auto d = endpoint_->Dispatcher();
    size_t n = 0;
    for (auto& b : bufs) {
      // Nothing follows the offset, so there is no packet; the buffer is skipped and left out of
      // the count. A packet is counted even if no dispatcher is attached to take it.
      if (b.size() <= offset) continue;
      auto bytes = b.subspan(offset);
      if (d) d->DeliverNetworkPacket(ProtocolOf(bytes), stack::PacketBuffer::New(0, bytes));
      n++;
    }
    return n;
  }
  uint32_t MTU() override { return mtu_; }
  std::string Name() override { return "velkor"; }
  runtime::Chan<TunEvent>& Events() override { return events_; }
  size_t BatchSize() override { return 1; }
  Error Close() override {
    // The exchange lets one caller through, so the channels and the stack are shut down once.
    if (closed_.exchange(true)) return {};
    // Closed before the stack is aborted, so that packets the abort makes the stack send are
    // refused by WritePackets rather than left waiting for a reader.
    endpoint_->outbound.Close();
    events_.Close();
    stack_->CloseAndAbort();
    return {};
  }
  Error Start() override {
    // The channel holds one event and TrySend does not wait, so Start returns even when nobody is
    // reading events yet.
    TunEvent up = kEventUp;
    (void)events_.TrySend(up);
    return {};
  }
  // Nothing to keep: the WireGuard device pulls packets through Read, so this side needs no
  // pointer back to it.
  void SetDevice(std::shared_ptr<WireGuardDevice>) override {}
  // Dials leave from the tunnel's own address of the destination's family:
  // TCP as an active open in the stack, UDP as a socket on it.
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                              const common::metadata::Socksaddr& dst) override {
    // Only the first three letters count, so "tcp4" and "tcp6" both act as "tcp"; the source
    // address follows the destination's own family.
    std::string_view family = network.substr(0, 3);
    if (family != "tcp" && family != "udp") return exceptions::Extend(exceptions::New("unknown network"), network);
    if (!dst.IsIP()) return exceptions::Cause(exceptions::Errno(EINVAL), "invalid non-IP destination");
    common::netip::Addr to = dst.Addr.Unmap();
    common::netip::Addr from = to.Is4() ? addr4_ : addr6_;
    if (!from.IsValid()) return exceptions::New("dial ", dst.String(), ": the tunnel has no address of its family");
    if (family == "udp") {
      auto s = OpenStackUDP(stack_, from, common::metadata::SocksaddrFrom(to, dst.Port));
      if (!s.Ok()) return s.Err();
      return std::shared_ptr<common::network::Conn>(s.Value());
    }
    using tun::internal::gtcpip::AddressFromAddr;
    auto c = stack::tcpadapter::Dial(ctx, stack::tcpadapter::From(*stack_), AddressFromAddr(from), AddressFromAddr(to),
                                     dst.Port);
    if (!c.Ok()) return exceptions::Cause(c.Err(), "dial ", dst.String());
    return std::shared_ptr<common::network::Conn>(c.Value());
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const common::metadata::Socksaddr& dst) override {
    // A destination that is not an IP address falls to the IPv4 side. If the tunnel has no address
    // of the chosen family, the invalid value is refused by OpenStackUDP.
    common::netip::Addr from = dst.IsIP() && dst.Addr.Unmap().Is6() ? addr6_ : addr4_;
    auto s = OpenStackUDP(stack_, from, std::nullopt);
    if (!s.Ok()) return s.Err();
    return std::shared_ptr<common::network::DatagramConn>(s.Value());
  }
  uint64_t Oversize() const { return oversize_.load(); }

  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<WireEndpoint> endpoint_;
  uint32_t mtu_ = 0;
  // Source addresses for dials, one per family; an unset one is invalid and makes dials of that
  // family fail.
  common::netip::Addr addr4_, addr6_;

 private:
  runtime::Chan<TunEvent> events_{1};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> oversize_{0};
};

}  // namespace

Result<std::shared_ptr<Device>> NewStackDevice(DeviceOptions options) {
  auto d = std::make_shared<StackDevice>();
  d->mtu_ = options.MTU;
  // The endpoint comes first because the stack is built on top of it.
  d->endpoint_ = std::make_shared<WireEndpoint>(options.MTU);
  auto s = tun::NewUserspaceStack(d->endpoint_, options.Clock);
  if (!s.Ok()) return s.Err();
  d->stack_ = s.Value();
  for (auto& p : options.Address) {
    stack::AddressWithPrefix a{tun::internal::gtcpip::AddressFromAddr(p.GetAddr()), p.Bits()};
    if (Error err = d->stack_->AddProtocolAddress(tun::kDefaultNIC, a)) {
      d->stack_->CloseAndAbort();
      return exceptions::New("parse local address ", p.GetAddr().String(), "/", p.Bits(), ": ", err.Text());
    }
    (p.GetAddr().Is4() ? d->addr4_ : d->addr6_) = p.GetAddr();
  }
  // Without a Handler there is nowhere to pass forwarded connections, so no forwarders are
  // installed and the device serves dials and its own sockets.
  if (options.Handler) {
    auto tcp = tun::TCPForwarder::NewTCPForwarderWithLoopback(options.Context, d->stack_, options.Handler, {}, {},
                                                              nullptr);
    if (tcp) tcp->Install();
    tun::UDPForwarder::NewUDPForwarder(options.Context, d->stack_, options.Handler, options.UDPTimeout, options.Clock)
        ->Install();
  }
  return std::shared_ptr<Device>(d);
}

Result<std::shared_ptr<Device>> NewDevice(DeviceOptions options) {
  // System with a Handler gives the system interface plus a stack, System alone the bare
  // interface, and anything else the userspace stack. Handler is tested before options is moved
  // from.
  if (options.System) {
    if (options.Handler) return NewSystemStackDevice(std::move(options));
    return NewSystemDevice(std::move(options));
  }
  return NewStackDevice(std::move(options));
}

}  // namespace velkor::transport::wireguard
