/*
 * Splits the traffic of one TUN device between two stacks. Start spawns two loops: one reads
 * packets from the device and sorts them by IP version, destination and protocol, the other writes
 * the userspace stack's output to the same device. The bool that travels up from the per-version
 * handlers decides a packet's fate: true writes the buffer back to the device, false means it was
 * consumed or dropped. UDP is injected into the channel endpoint, so its answers come out through
 * the second loop.
 */
#include "tun/mixed.h"

#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/userspace_stack.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;
namespace header = internal::gtcpip::header;

Result<std::shared_ptr<Stack>> Mixed::NewMixed(StackSettings settings) {
  auto s = NewSystem(std::move(settings));
  if (!s.Ok()) return s.Err();
  return std::shared_ptr<Stack>(Over(s.Value()));
}

std::shared_ptr<Mixed> Mixed::Over(std::shared_ptr<System> system) {
  // Plain new because the constructor is private, out of reach of make_shared. The shared_ptr made
  // here is what lets Start call shared_from_this.
  return std::shared_ptr<Mixed>(new Mixed(std::move(system)));
}

Error Mixed::Start() {
  if (Error err = system_->StartStep()) return err;
  auto ep = std::make_shared<stack::ChannelEndpoint>(system_->MTU());
  auto s = NewUserspaceStack(ep, system_->Clock());
  if (!s.Ok()) return s.Err();
  // No TCP handler: TCP never reaches the userspace stack.
  UDPForwarder::NewUDPForwarder(system_->Context(), s.Value(), system_->GetHandler(), system_->UDPTimeout(),
                                system_->Clock())
      ->Install();
  // Both fields must be set before the loops start, since TunLoop injects through endpoint_ and
  // PacketLoop reads from it.
  stack_ = s.Value();
  endpoint_ = std::move(ep);
  // Each loop holds its own reference, so the object lives until both have returned, even after
  // the caller lets go.
  auto self = shared_from_this();
  runtime::Go([self] { self->TunLoop(); }, runtime::TaskOptions{"mixed-tun"});
  runtime::Go([self] { self->PacketLoop(); }, runtime::TaskOptions{"mixed-out"});
  return {};
}

Error Mixed::Close() {
  // stack_ is never cleared, so a second Close runs the whole sequence again.
  if (!stack_) return {};
  endpoint_->Attach(nullptr);
  stack_->CloseAndAbort();
  // The system stack's own Close: its listeners, then its firewall rule.
  return system_->Close();
}

void Mixed::TunLoop() {
  auto device = system_->Device();
  auto* lending = dynamic_cast<WinTun*>(device.get());
  std::vector<uint8_t> buf;
  for (;;) {
    std::span<uint8_t> packet;
    ReleaseFunc release;
    if (lending != nullptr) {
      auto r = lending->ReadPacket();
      if (!r.Ok()) return;
      // Handled in the device's receive memory: the lent slot is ours
      // until released.
      packet = {const_cast<uint8_t*>(r.Value().bytes.data()), r.Value().bytes.size()};
      release = std::move(r.Value().release);
    } else {
      // At least 65535 bytes, the largest IPv4 total length: an MTU of 1500 gives 65535, one of
      // 70000 gives 70000.
      buf.resize(std::max<size_t>(system_->MTU(), 65535));
      auto r = device->Read(buf);
      if (!r.Ok()) return;
      packet = std::span<uint8_t>(buf).first(r.Value());
    }
    if (packet.size() >= header::kIPv4MinimumSize && ProcessPacket(packet)) {
      auto w = device->Write(packet);
      if (!w.Ok()) {
        if (auto* log = system_->Log()) log->Trace(exceptions::Cause(w.Err(), "write packet"));
      }
    }
    // Only after the write, which still reads from the lent slot. Dropped packets pass here too;
    // for the copying read release is empty.
    if (release) release();
  }
}

void Mixed::PacketLoop() {
  for (;;) {
    auto pkt = endpoint_->ReadContext(system_->Context());
    if (!pkt) return;
    std::vector<common::buf::BufferPtr> pieces;
    for (auto s : pkt->AsSlices()) pieces.push_back(common::buf::As(s));
    (void)system_->Device()->WriteVectorised(std::move(pieces));
  }
}

bool Mixed::ProcessPacket(std::span<uint8_t> packet) {
  int version = packet.empty() ? 0 : packet[0] >> 4;
  Result<bool> r = false;
  if (version == 4) {
    if (!header::IPv4(packet).IsValid(packet.size())) return false;
    r = ProcessIPv4(packet);
  } else if (version == 6) {
    // TunLoop only guarantees 20 bytes, so the 40 of the fixed IPv6 header are checked before any
    // field is read.
    if (packet.size() < header::kIPv6MinimumSize || !header::IPv6(packet).IsValid(packet.size())) return false;
    r = ProcessIPv6(packet);
  } else {
    r = exceptions::New("ip: unknown version: ", version);
  }
  if (!r.Ok()) {
    if (auto* log = system_->Log()) log->Trace(r.Err());
    return false;
  }
  return r.Value();
}

void Mixed::Inject(stack::NetworkProtocolNumber protocol, std::span<const uint8_t> packet) {
  auto pkt = stack::PacketBuffer::New(0, packet);
  endpoint_->InjectInbound(protocol, std::move(pkt));
}

Result<bool> Mixed::ProcessIPv4(std::span<uint8_t> packet) {
  header::IPv4 ip(packet);
  auto dst = ip.DestinationAddr();
  if (dst == system_->BroadcastAddress() || !dst.IsGlobalUnicast()) return true;
  // Cuts off bytes past the total length: 60 read with a total length of 40 leaves 40. span::first
  // does not check bounds, so this relies on the IsValid call in ProcessPacket.
  auto whole = packet.first(ip.TotalLength());
  switch (ip.Protocol()) {
    case stack::kICMPv4ProtocolNumber:
      if (Error err = system_->ProcessIPv4ICMP(whole)) return err;
      return true;
    case stack::kTCPProtocolNumber:
      return system_->ProcessIPv4TCP(whole);
    case stack::kUDPProtocolNumber:
      Inject(stack::kIPv4ProtocolNumber, whole);
      return false;
    default:
      return true;
  }
}

Result<bool> Mixed::ProcessIPv6(std::span<uint8_t> packet) {
  header::IPv6 ip(packet);
  auto dst = ip.DestinationAddr();
  if (!dst.IsGlobalUnicast()) return true;
  auto whole = packet.first(header::kIPv6MinimumSize + ip.PayloadLength());
  // Only the fixed header's next-header field is looked at, so a packet with an extension header
  // in front of its UDP or TCP takes the default branch and goes back to the device.
  switch (ip.NextHeader()) {
    case stack::kTCPProtocolNumber:
      return system_->ProcessIPv6TCP(whole);
    case stack::kUDPProtocolNumber:
      Inject(stack::kIPv6ProtocolNumber, whole);
      return false;
    case stack::kICMPv6ProtocolNumber:
      if (Error err = system_->ProcessIPv6ICMP(whole)) return err;
      return true;
    default:
      return true;
  }
}

}  // namespace velkor::tun
