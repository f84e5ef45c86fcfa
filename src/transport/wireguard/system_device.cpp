/*
 * Connects WireGuard to a system tun interface, either directly or with a userspace stack beside
 * it. SystemDevice reads and writes the interface and leaves dialing to a dialer made for it.
 * SystemStackDevice wraps one and sorts decrypted packets by destination: those within the
 * tunnel's prefixes go to the interface, others to the stack. What the stack sends goes through
 * DeviceEndpoint straight into the WireGuard device, not through Read. Start must succeed before
 * packets can cross the interface, and SetDevice must be called before the stack can send.
 */
#include "transport/wireguard/system_device.h"

#include "common/exceptions/exceptions.h"
#include "transport/wireguard/device.h"
#include "tun/native_tun.h"
#include "transport/wireguard/ip_endpoint.h"
#include "tun/tcp_forwarder.h"
#include "tun/udp_forwarder.h"
#include "tun/userspace_stack.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;
namespace stack = tun::stack;

SystemDevice::SystemDevice(DeviceOptions options) : options_(std::move(options)) {
  // The name is settled first because the dialer is created for it. Without CreateDialer, dialer_
  // stays null and both dial methods return an error.
  if (options_.Name.empty()) options_.Name = tun::options::CalculateInterfaceName("wg");
  if (!options_.Logger) options_.Logger = common::logger::NOP();
  if (options_.CreateDialer) dialer_ = options_.CreateDialer(options_.Name);
}

SystemDevice::~SystemDevice() { (void)Close(); }

Error SystemDevice::Start() {
  tun::options::Options o;
  o.Name = options_.Name;
  o.MTU = options_.MTU;
  o.GSO = true;
  o.InterfaceScope = true;
  // Sorted by family into separate lists: the tunnel's own prefixes become interface addresses,
  // the allowed ones its routes.
  for (auto& p : options_.Address) (p.GetAddr().Is4() ? o.Inet4Address : o.Inet6Address).push_back(p);
  for (auto& p : options_.AllowedAddress) (p.GetAddr().Is4() ? o.Inet4RouteAddress : o.Inet6RouteAddress).push_back(p);
  o.InterfaceMonitor = options_.InterfaceMonitor;
  auto t = tun::NativeTun::New(o);
  if (!t.Ok()) return t.Err();
  if (Error err = t.Value()->Start()) {
    (void)t.Value()->Close();
    return err;
  }
  options_.Logger->Info("started at ", options_.Name);
  {
    std::lock_guard lock(mu_);
    // Published only after the interface has started, so a failed Start leaves raw_ null and Read
    // and Write keep answering that the network is closed. device_ owns the interface; raw_ is the
    // same pointer, loaded by the packet path without taking mu_.
    device_ = t.Value();
    raw_ = device_.get();
  }
  TunEvent up = kEventUp;
  (void)events_.TrySend(up);
  return {};
}

Result<size_t> SystemDevice::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  tun::Tun* t = raw_.load();
  if (!t) return exceptions::ErrNetClosed();
  // At least one byte must remain after the offset, which the caller keeps for itself. Only the
  // first buffer is used, one packet a call.
  if (bufs.empty() || bufs[0].size() <= offset) return exceptions::ErrShortBuffer();
  auto n = t->Read(bufs[0].subspan(offset));
  if (!n.Ok()) return n.Err();
  sizes[0] = n.Value();
  return size_t(1);
}

Result<size_t> SystemDevice::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  tun::Tun* t = raw_.load();
  if (!t) return exceptions::ErrNetClosed();
  size_t done = 0;
  for (auto& b : bufs) {
    if (b.size() <= offset) continue;
    auto n = t->Write(b.subspan(offset));
    // The first failure ends the batch and returns the error alone; packets before it have already
    // been written.
    if (!n.Ok()) return n.Err();
    done++;
  }
  return done;
}

Error SystemDevice::Close() {
  events_.Close();
  std::shared_ptr<tun::Tun> t;
  {
    std::lock_guard lock(mu_);
    // Copied, not moved, so device_ goes on owning the interface. Before Start it is null and
    // Close succeeds with only the event channel closed.
    t = device_;
  }
  // The device stays allocated (calls may still hold raw_) until we go.
  return t ? t->Close() : Error();
}

Result<std::shared_ptr<common::network::Conn>> SystemDevice::DialContext(const runtime::Context& ctx,
                                                                          std::string_view network,
                                                                          const common::metadata::Socksaddr& dst) {
  if (!dialer_) return exceptions::New("system device ", options_.Name, ": no dialer");
  return dialer_->DialContext(ctx, network, dst);
}

Result<std::shared_ptr<common::network::DatagramConn>> SystemDevice::ListenPacket(
    const runtime::Context& ctx, const common::metadata::Socksaddr& dst) {
  if (!dialer_) return exceptions::New("system device ", options_.Name, ": no dialer");
  return dialer_->ListenPacket(ctx, dst);
}

std::shared_ptr<Device> NewSystemDevice(DeviceOptions options) {
  return std::make_shared<SystemDevice>(std::move(options));
}

bool IsLocalDestination(std::span<const uint8_t> pkt, const std::vector<common::netip::Prefix>& address) {
  if (pkt.empty()) return false;
  common::netip::Addr dst;
  uint8_t version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) {
    dst = common::netip::Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]});
  } else if (version == 6 && pkt.size() >= 40) {
    std::array<uint8_t, 16> b;
    std::copy(pkt.begin() + 24, pkt.begin() + 40, b.begin());
    dst = common::netip::Addr::From16(b);
  } else {
    return false;
  }
  for (auto& p : address)
    if (p.Contains(dst)) return true;
  return false;
}

namespace {

// The stack's link endpoint of the system-stack device: what the stack
// sends goes straight to the WireGuard device's packet input.
class DeviceEndpoint final : public IPLinkEndpoint {
 public:
  using IPLinkEndpoint::IPLinkEndpoint;
  // Takes all the packets or none. The WireGuard device is pinned with a strong reference under
  // the lock and called after it is released, so SetDevice and Done do not wait for packet input.
  // Before SetDevice, after Done, or once the device is gone, the stack gets a closed error.
  stack::WriteResult WritePackets(std::span<const stack::PacketBufferPtr> pkts) override {
    std::shared_ptr<WireGuardDevice> d;
    {
      std::lock_guard lock(mu_);
      if (done_) return {0, exceptions::ErrNetClosed()};
      d = device_.lock();
    }
    if (!d) return {0, exceptions::ErrNetClosed()};
    std::vector<std::span<const uint8_t>> views;
    views.reserve(pkts.size());
    // The views borrow the packets' memory, which the caller's references in pkts hold for the
    // length of the call.
    for (auto& p : pkts) views.push_back(p->AsSpan());
    d->InputPackets(views);
    return {pkts.size(), {}};
  }
  void SetDevice(std::shared_ptr<WireGuardDevice> d) {
    std::lock_guard lock(mu_);
    device_ = d;
  }
  void Done() {
    std::lock_guard lock(mu_);
    done_ = true;
  }

 private:
  std::mutex mu_;
  // Weak, so the endpoint does not keep the WireGuard device alive.
  std::weak_ptr<WireGuardDevice> device_;  // guarded by mu_
  bool done_ = false;                      // guarded by mu_
};

// Starting, reading and dialing pass straight to the wrapped SystemDevice; Write, Close and
// SetDevice are where the stack comes in. NewSystemStackDevice fills in the pointers, and the
// methods use them unchecked.
class SystemStackDevice final : public Device {
 public:
  Error Start() override { return system_->Start(); }
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return system_->Read(bufs, sizes, offset);
  }
  // Packets for the tunnel's own addresses go to the system; the rest to
  // the stack, and so to the Handler.
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    size_t n = 0;
    for (auto& b : bufs) {
      if (b.size() <= offset) continue;
      auto pkt = b.subspan(offset);
      // The size test above ensures there is a first byte to read.
      uint8_t version = pkt[0] >> 4;
      // Shorter than its IP header: dropped before any field is read.
      if ((version == 4 && pkt.size() < 20) || (version == 6 && pkt.size() < 40)) {
        dropped_++;
        continue;
      }
      if (IsLocalDestination(pkt, system_->Options().Address)) {
        // The whole buffer is passed on with its offset, because SystemDevice::Write skips the
        // offset itself.
        std::span<uint8_t> one[] = {b};
        auto w = system_->Write(one, offset);
        if (!w.Ok()) return w.Err();
      } else if (auto d = endpoint_->Dispatcher()) {
        d->DeliverNetworkPacket(ProtocolOf(pkt), stack::PacketBuffer::New(0, pkt));
      }
      // Counts packets handed on, and also those for the stack when no dispatcher is attached. Of
      // three buffers, one holding a 12-byte IPv4 packet, the result is 2 and dropped_ rises by
      // one.
      n++;
    }
    return n;
  }
  uint32_t MTU() override { return system_->MTU(); }
  std::string Name() override { return system_->Name(); }
  runtime::Chan<TunEvent>& Events() override { return system_->Events(); }
  size_t BatchSize() override { return 1; }
  Error Close() override {
    // The endpoint is shut first, so packets the stack sends while aborting are refused instead of
    // entering the WireGuard device. The interface goes last.
    endpoint_->Done();
    stack_->CloseAndAbort();
    return system_->Close();
  }
  void SetDevice(std::shared_ptr<WireGuardDevice> d) override { endpoint_->SetDevice(std::move(d)); }
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                              const common::metadata::Socksaddr& dst) override {
    return system_->DialContext(ctx, network, dst);
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& dst) override {
    return system_->ListenPacket(ctx, dst);
  }

  std::shared_ptr<SystemDevice> system_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<DeviceEndpoint> endpoint_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace

Result<std::shared_ptr<Device>> NewSystemStackDevice(DeviceOptions options) {
  auto d = std::make_shared<SystemStackDevice>();
  // Options are copied, not moved, as the endpoint, the stack and the forwarders below still need
  // them.
  d->system_ = std::make_shared<SystemDevice>(options);
  d->endpoint_ = std::make_shared<DeviceEndpoint>(options.MTU);
  auto s = tun::NewUserspaceStack(d->endpoint_, options.Clock);
  if (!s.Ok()) return s.Err();
  d->stack_ = s.Value();
  // Unlike NewStackDevice, no address is added to this stack: it does not dial, and its traffic
  // reaches the Handler through these two forwarders.
  auto tcp = tun::TCPForwarder::NewTCPForwarderWithLoopback(options.Context, d->stack_, options.Handler, {}, {},
                                                            nullptr);
  if (tcp) tcp->Install();
  tun::UDPForwarder::NewUDPForwarder(options.Context, d->stack_, options.Handler, options.UDPTimeout, options.Clock)
      ->Install();
  return std::shared_ptr<Device>(d);
}

}  // namespace velkor::transport::wireguard
