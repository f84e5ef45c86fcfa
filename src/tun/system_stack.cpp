/*
 * Runs each packet read from the tun device through a single loop that validates it, picks a path
 * by IP version and protocol, and then writes it back in place or does not. New copies the
 * settings and derives the addresses; StartStep opens the listeners, then creates the NAT table,
 * the accept loops and the UDP service, and Start launches the packet loop last because it uses
 * all of these. The NAT table joins the two halves of TCP: ProcessTCP files a flow under a port,
 * and AcceptLoop looks that port up to recover the real endpoints for the handler. A true result
 * from the Process methods means "write this packet back". A failure on one packet costs only that
 * packet, while a read error ends the loop.
 */
#include "tun/system_stack.h"

#include <algorithm>
#include <cerrno>

#include "common/control/bind.h"
#include "common/exceptions/exceptions.h"
#include "runtime/spin.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/native_tun.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;
namespace gtcpip = internal::gtcpip;
namespace header = internal::gtcpip::header;
namespace checksum = internal::gtcpip::checksum;
namespace socket = common::socket;
using common::netip::Addr;

namespace {

// The address after a, or the invalid address past the family's last one.
Addr NextAddr(const Addr& a) {
  // The 16-byte form keeps an IPv4 address in its last four bytes, so for that family the carry
  // must stop at index 12 and not run into the prefix bytes before it.
  auto b = a.As16();
  size_t first = a.Is4() ? 12 : 0;
  for (size_t i = 16; i-- > first;) {
    // A byte that wraps to 0 carries into the one before it; the first that does not wrap ends the
    // addition. Final bytes 10 0 0 255 become 10 0 1 0. If every byte wraps, the loop runs out and
    // the invalid address is returned.
    if (++b[i] != 0) {
      if (a.Is4()) return Addr::V4(b[12], b[13], b[14], b[15]);
      return Addr::From16(b);
    }
  }
  return {};
}

bool InPrefixes(const Addr& a, const std::vector<common::netip::Prefix>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.Contains(a); });
}

// The TCP checksum in full over the pseudo-header and the whole segment.
void TCPChecksum(std::span<uint8_t> src, std::span<uint8_t> dst, std::span<uint8_t> segment) {
  header::TCP tcp(segment);
  // The checksum field is part of the bytes summed below, so it has to be zero while the sum is
  // taken.
  tcp.SetChecksum(0);
  uint16_t s = header::PseudoHeaderChecksum(gtcpip::kTCPProtocolNumber, src, dst, uint16_t(segment.size()));
  // The complement is computed as an int, and the cast brings it back to the 16 bits of the field.
  tcp.SetChecksum(uint16_t(~checksum::Checksum(segment, s)));
}

// A partial checksum as the kernel leaves it: the pseudo-header sum, not
// complemented; the receiver adds the segment from the TCP header on.
void TCPPartialChecksum(std::span<uint8_t> src, std::span<uint8_t> dst, std::span<uint8_t> segment) {
  header::TCP(segment).SetChecksum(
      header::PseudoHeaderChecksum(gtcpip::kTCPProtocolNumber, src, dst, uint16_t(segment.size())));
}

void IPv4HeaderChecksum(const header::IPv4& ip) {
  // Same order as for TCP: clear the field, sum the header, store the complement. Call it after
  // the last change to the header, addresses included.
  ip.SetChecksum(0);
  ip.SetChecksum(uint16_t(~ip.CalculateChecksum()));
}

}  // namespace

Result<LentPacket> SystemStack::ReadNext(NativeTun& tun) {
  auto r = tun.TryReadPacket();
  // A packet always carries a release function here, so an empty one means that nothing was
  // waiting. Errors go straight to the caller.
  if (!r.Ok() || r.Value().release) return r;
  // Under load the host's next segment mostly comes sooner than the device's
  // own spin ends plus a sleeping reader's wake-up, and each wake-up adds to
  // every flow's round trip: look again for a while first. Gated by the
  // device's rate like its own spin, so a quiet device never spins.
  if (tun.Busy()) {
    // The deadline is fixed once, so the extra polling lasts about kReadOn (50 microseconds) in
    // total and is not extended by empty reads.
    const auto until = std::chrono::steady_clock::now() + kReadOn;
    while (std::chrono::steady_clock::now() < until) {
      runtime::CpuRelax();
      r = tun.TryReadPacket();
      if (!r.Ok() || r.Value().release) return r;
    }
  }
  return tun.ReadPacket();
}

Result<std::shared_ptr<System>> NewSystem(StackSettings settings) {
  auto s = SystemStack::New(std::move(settings));
  if (!s.Ok()) return s.Err();
  // Hands the concrete stack out as the interface; both pointers share one ownership count, which
  // shared_from_this later depends on.
  return std::shared_ptr<System>(s.Value());
}

Result<std::shared_ptr<SystemStack>> SystemStack::New(StackSettings settings) {
  std::shared_ptr<SystemStack> s(new SystemStack());
  const auto& o = settings.DeviceOptions;
  s->ctx_ = settings.Context;
  s->tun_ = settings.Device;
  s->tunName_ = o.Name;
  s->mtu_ = o.MTU;
  s->handler_ = settings.Handler;
  s->logger_ = settings.Logger;
  s->inet4Prefixes_ = o.Inet4Address;
  s->inet6Prefixes_ = o.Inet6Address;
  s->broadcastAddr_ = BroadcastAddr(o.Inet4Address);
  s->inet4LoopbackAddress_ = o.Inet4LoopbackAddress;
  s->inet6LoopbackAddress_ = o.Inet6LoopbackAddress;
  s->udpTimeout_ = settings.UDPTimeout;
  s->tcpHandshakeTimeout_ = settings.TCPHandshakeTimeout;
  s->bindInterface_ = settings.BindForwarderToInterface;
  s->interfaceFinder_ = settings.InterfaceFinder;
  s->clock_ = settings.Clock;
  if (!o.Inet4Address.empty()) {
    const auto& p = o.Inet4Address.front();
    // Two addresses of the first prefix are needed: its own for the listener and the following one
    // as the translated source. Without this check NextAddr could step out of the prefix.
    if (!options::HasNextAddress(p, 1))
      return exceptions::New("need one more IPv4 address in first prefix for system stack");
    // With a prefix address ending in .1, the listener takes .1 and rewritten flows appear to come
    // from .2.
    s->inet4ServerAddress_ = p.GetAddr();
    s->inet4Address_ = NextAddr(p.GetAddr());
  }
  if (!o.Inet6Address.empty()) {
    const auto& p = o.Inet6Address.front();
    if (!options::HasNextAddress(p, 1))
      return exceptions::New("need one more IPv6 address in first prefix for system stack");
    s->inet6ServerAddress_ = p.GetAddr();
    s->inet6Address_ = NextAddr(p.GetAddr());
  }
  // One family is enough. The addresses of the other stay invalid, StartStep then opens no
  // listener for it, its port stays 0, and ProcessTCP drops its segments.
  if (!s->inet4Address_.IsValid() && !s->inet6Address_.IsValid()) return exceptions::New("missing interface address");
  return s;
}

Error SystemStack::Start() {
  if (Error err = StartStep()) return err;
  // The task holds a strong reference, so the stack stays alive until TunLoop returns, even if the
  // owner lets go of it earlier.
  auto self = shared_from_this();
  runtime::Go([self] { self->TunLoop(); }, runtime::TaskOptions{"system-tun"});
  return {};
}

Error SystemStack::Close() {
  // The exchange lets exactly one caller do the work; later or concurrent calls return success at
  // once, possibly before the first has finished.
  if (closed_.exchange(true)) return {};
  Error err = CloseListeners();
  if (firewallRule_) (void)removeWindowsFirewall();
  return err;
}

Error SystemStack::CloseListeners() {
  Error last;
  // A failure on one listener does not keep the other from being closed; if both fail, the later
  // error is returned. A family without a listener is skipped.
  for (auto* l : {&tcpListener_, &tcpListener6_}) {
    if (*l) {
      if (Error err = (*l)->Close()) last = err;
    }
  }
  return last;
}

Result<std::shared_ptr<socket::TCPListener>> SystemStack::Listen(const Addr& addr) {
  // Port 0 lets the system choose a free port; StartStep reads the chosen one back.
  auto local = socket::Address::Parse(addr.String(), 0);
  if (!local.Ok()) return local.Err();
  Result<std::shared_ptr<socket::TCPListener>> l = exceptions::New("listen: no attempt");
  // The address may not be on the adapter yet: three attempts, 1 s apart.
  for (int attempt = 0; attempt < 3; attempt++) {
    l = socket::ListenTCP(local.Value());
    if (l.Ok()) break;
    const auto* sys = exceptions::Cast<exceptions::SysError>(l.Err());
    // Only "address not available" is worth waiting for. Any other error ends the loop at once and
    // is returned below.
    if (sys == nullptr || sys->Code() != EADDRNOTAVAIL) break;
    runtime::Sleep(clock_ ? *clock_ : runtime::SystemClock(), std::chrono::seconds(1));
  }
  if (!l.Ok()) return l.Err();
  if (bindInterface_) {
    // Ties the listener's unicast traffic to the device.
    if (Error err = common::control::BindToInterface0(interfaceFinder_.get(), *l.Value(), addr.Is4() ? "tcp4" : "tcp6",
                                                      l.Value()->LocalAddress().String(), tunName_, -1, false)) {
      if (logger_) logger_->Warn("bind forwarder to interface: ", err.Text());
    }
  }
  return l;
}

Error SystemStack::StartStep() {
  // An Error tests true when it holds a failure, so the flag is set only if the rule went in.
  // Close reads it to decide whether there is a rule to remove, and a failure here does not stop
  // the start.
  firewallRule_ = !fixWindowsFirewall(inet4Prefixes_, inet6Prefixes_);
  if (inet4Address_.IsValid()) {
    auto l = Listen(inet4ServerAddress_);
    if (!l.Ok()) return l.Err();
    tcpListener_ = l.Value();
    // ProcessTCP sends client segments to this port and recognises the listener's answers by it,
    // so it must be known before the packet loop starts.
    tcpPort_ = tcpListener_->LocalAddress().Port();
  }
  if (inet6Address_.IsValid()) {
    auto l = Listen(inet6ServerAddress_);
    if (!l.Ok()) return l.Err();
    tcpListener6_ = l.Value();
    tcpPort6_ = tcpListener6_->LocalAddress().Port();
  }
  // The table must exist before the accept loops start, since they use it without a null check. A
  // zero or negative handshake timeout in the settings selects the default.
  tcpNat_ = TCPNat::NewNat(ctx_, kTCPSessionTimeout, clock_, kTCPClosingTimeout,
                           tcpHandshakeTimeout_ > runtime::Duration::zero() ? tcpHandshakeTimeout_ : kTCPHandshakeTimeout);
  auto self = shared_from_this();
  for (const auto& l : {tcpListener_, tcpListener6_}) {
    // Each task owns both the stack and its listener, so neither can be destroyed while an accept
    // is pending.
    if (l) runtime::Go([self, l] { self->AcceptLoop(l); }, runtime::TaskOptions{"system-accept"});
  }
  // The stack owns the UDP service and the service owns this callback. A strong reference here
  // would form a cycle that keeps both alive for good.
  std::weak_ptr<SystemStack> weak = self;
  udpNat_ = std::make_unique<common::udpnat2::Service>(
      handler_,
      [weak](const Socksaddr& source, const Socksaddr& destination, const std::any& user) {
        auto s = weak.lock();
        // The user value has to hold exactly a span of const bytes; the pointer form of any_cast
        // gives null for another type instead of throwing. The span does not own the packet, so
        // its bytes must still be valid during this call.
        const auto* pkt = std::any_cast<std::span<const uint8_t>>(&user);
        if (!s || pkt == nullptr) return common::udpnat2::Prepared{};
        return s->PreparePacketConnection(source, destination, *pkt);
      },
      udpTimeout_, false, clock_ ? *clock_ : runtime::SystemClock(), logger_);
  return {};
}

void SystemStack::AcceptLoop(std::shared_ptr<socket::TCPListener> listener) {
  for (;;) {
    auto c = listener->Accept();
    // Closing the listener makes Accept fail, which is how this loop ends; no other stop signal is
    // checked.
    if (!c.Ok()) return;
    auto conn = c.Value();
    Socksaddr remote = conn->RemoteAddr();
    uint16_t port = remote.Port;
    // Only the rewritten flows come from the NAT address; anyone else who
    // reaches the listener (a local program, a neighbour routing to this
    // address) would otherwise take over the flow that holds its port.
    Addr from = remote.Addr.Unmap();
    if (from != (from.Is4() ? inet4Address_ : inet6Address_)) {
      if (logger_) logger_->Trace("connection from ", remote.String(), " is not a translated flow");
      (void)conn->Close();
      continue;
    }
    // The peer port is the NAT port that ProcessTCP wrote into the client's segments, and it is
    // the only key back to the flow's original endpoints.
    auto session = tcpNat_->LookupBack(port);
    if (!session) {
      if (logger_) logger_->Trace("unknown session with port ", port);
      (void)conn->Close();
      continue;
    }
    Endpoint dst = session->Destination;
    // A destination inside the device's own prefixes means the host itself, so the handler gets
    // the loopback address with the port unchanged: port 80 on the device address becomes port 80
    // on loopback.
    if (dst.Addr.Is4() && InPrefixes(dst.Addr, inet4Prefixes_)) dst.Addr = Addr::V4(127, 0, 0, 1);
    if (dst.Addr.Is6() && InPrefixes(dst.Addr, inet6Prefixes_)) dst.Addr = Addr::IPv6Loopback();
    auto handler = handler_;
    auto ctx = ctx_;
    Socksaddr source = session->Source.ToSocksaddr();
    Socksaddr destination = dst.ToSocksaddr();
    // A task per connection keeps a slow handler from holding up further accepts. It captures
    // copies and not the stack, so a long connection does not keep the stack alive.
    runtime::Go([handler, ctx, conn, source, destination] {
      handler->NewConnectionEx(ctx, conn, source, destination, nullptr);
    }, runtime::TaskOptions{"system-conn"});
  }
}

void SystemStack::TunLoop() {
  auto* lending = dynamic_cast<WinTun*>(tun_.get());
  // The host's TCP then sends whole 64 KiB segments through the device
  // instead of one packet per MSS: one read, rewrite and write for each.
  auto* native = dynamic_cast<NativeTun*>(tun_.get());
  if (native != nullptr) {
    if (Error err = native->EnableOffload(); err && logger_) logger_->Debug(err.Text());
  }
  // Read after EnableOffload, whose failure is only logged: the loop then runs without virtio-net
  // headers and with full checksums.
  const bool offload = native != nullptr && native->Offload();
  std::vector<uint8_t> buf;
  for (;;) {
    std::span<uint8_t> packet;
    ReleaseFunc release;
    VnetHeader vnet{};
    if (lending != nullptr) {
      auto r = native != nullptr ? ReadNext(*native) : lending->ReadPacket();
      // A read error is the loop's only exit, so the device has to be closed for this task to end.
      if (!r.Ok()) return;
      // The lent slot is ours until released: handled and written back in place.
      packet = {const_cast<uint8_t*>(r.Value().bytes.data()), r.Value().bytes.size()};
      release = std::move(r.Value().release);
      vnet = r.Value().vnet;
    } else {
      // 65535 is the largest length the IPv4 total length field can express, so the buffer never
      // goes below that, whatever the MTU. After the first round the resize changes nothing.
      buf.resize(std::max<size_t>(mtu_, 65535));
      auto r = tun_->Read(buf);
      if (!r.Ok()) return;
      packet = std::span<uint8_t>(buf).first(r.Value());
    }
    // The size test drops runts shorter than the smallest IPv4 header before any field is read.
    // The header goes along only with offload on; otherwise a null tells ProcessPacket that no
    // checksum is partial.
    if (packet.size() >= header::kIPv4MinimumSize && ProcessPacket(packet, offload ? &vnet : nullptr)) {
      // A header that is all zero asks nothing of the kernel, so such a packet takes the plain
      // write. A non-zero one must travel with its packet, or a partial checksum would never be
      // completed.
      if (offload && !vnet.IsZero()) {
        std::span<const uint8_t> piece[1] = {packet};
        if (Error err = native->WriteOffload(piece, vnet); err && logger_)
          logger_->Trace(exceptions::Cause(err, "write packet").Text());
      } else {
        auto w = tun_->Write(packet);
        if (!w.Ok() && logger_) logger_->Trace(exceptions::Cause(w.Err(), "write packet").Text());
      }
    }
    // Has to come after the write, because the packet still lies in the lent slot until then.
    if (release) release();
  }
}

bool SystemStack::ProcessPacket(std::span<uint8_t> packet, const VnetHeader* vnet) {
  // The version is the upper half of the first byte: 0x45 gives 4 and 0x60 gives 6. An empty
  // packet counts as version 0 and ends in the error branch.
  int version = packet.empty() ? 0 : packet[0] >> 4;
  const bool partial = vnet != nullptr && (vnet->flags & kVnetNeedsChecksum);
  Result<bool> r = false;
  if (version == 4) {
    // The methods below cut the packet by its own length fields, so those must be checked against
    // the real size first.
    if (!header::IPv4(packet).IsValid(packet.size())) return false;
    r = ProcessIPv4(packet, partial);
  } else if (version == 6) {
    if (!header::IPv6(packet).IsValid(packet.size())) return false;
    r = ProcessIPv6(packet, partial);
  } else {
    r = exceptions::New("ip: unknown version: ", version);
  }
  if (!r.Ok()) {
    if (logger_) logger_->Trace(r.Err().Text());
    return false;
  }
  return r.Value();
}

Result<bool> SystemStack::ProcessIPv4(std::span<uint8_t> packet, bool partial) {
  header::IPv4 ip(packet);
  auto dst = ip.DestinationAddr();
  // Broadcast, multicast and similar destinations belong to no flow that could be translated; they
  // are dropped, not written back.
  if (dst == broadcastAddr_ || !dst.IsGlobalUnicast()) return false;
  // Bytes beyond the length stated in the header are padding and must not count in the segment
  // size or the checksum.
  auto whole = packet.first(ip.TotalLength());
  switch (ip.Protocol()) {
    case gtcpip::kTCPProtocolNumber:
      if (ip.More() || ip.FragmentOffset() != 0) return exceptions::New("ipv4: tcp: fragment dropped");
      return ProcessTCP(whole, false, partial);
    case gtcpip::kUDPProtocolNumber:
      if (Error err = ProcessIPv4UDP(whole)) return err;
      // False on success as well: the request is consumed, and answers are separate packets
      // written by the UDP path.
      return false;
    case gtcpip::kICMPv4ProtocolNumber:
      if (Error err = ProcessIPv4ICMP(whole)) return err;
      // True also for messages ProcessIPv4ICMP left alone; like the other protocols below, these
      // go back to the device unchanged.
      return true;
    default:
      return true;
  }
}

Result<bool> SystemStack::ProcessIPv6(std::span<uint8_t> packet, bool partial) {
  header::IPv6 ip(packet);
  if (!ip.DestinationAddr().IsGlobalUnicast()) return false;
  // The IPv6 payload length leaves out the fixed 40-byte header: a value of 20 means a packet of
  // 60 bytes.
  auto whole = packet.first(header::kIPv6MinimumSize + ip.PayloadLength());
  switch (ip.NextHeader()) {
    case gtcpip::kTCPProtocolNumber:
      return ProcessTCP(whole, true, partial);
    case gtcpip::kUDPProtocolNumber:
      if (Error err = ProcessIPv6UDP(whole)) return err;
      return false;
    case gtcpip::kICMPv6ProtocolNumber:
      if (Error err = ProcessIPv6ICMP(whole)) return err;
      return true;
    default:
      return true;
  }
}

Result<bool> SystemStack::ProcessIPv4TCP(std::span<uint8_t> packet) {
  // A fragment holds only part of a segment (or none of its header): the
  // rewrite and the checksum need all of it. The host's TCP sets DF, so
  // these are rare.
  header::IPv4 ip(packet);
  if (ip.More() || ip.FragmentOffset() != 0) return exceptions::New("ipv4: tcp: fragment dropped");
  // The caller has no virtio-net header to pass, so the checksum is not treated as partial.
  return ProcessTCP(packet, false, false);
}
Result<bool> SystemStack::ProcessIPv6TCP(std::span<uint8_t> packet) { return ProcessTCP(packet, true, false); }

// packet: one whole IP packet of the family, validated by the caller.
Result<bool> SystemStack::ProcessTCP(std::span<uint8_t> packet, bool v6, bool partial) {
  // IPv4 options make the header longer than 20 bytes, so its own length field decides where TCP
  // starts; the IPv6 header is fixed.
  size_t hl = v6 ? header::kIPv6MinimumSize : header::IPv4(packet).HeaderLength();
  if (!tcpNat_) return false;
  auto segment = packet.subspan(hl);
  if (segment.size() < header::kTCPMinimumSize) return false;
  header::TCP tcp(segment);
  // Both bounds matter: ResetTCP subtracts this offset from the segment size, and a larger offset
  // would wrap around to a huge data length.
  if (tcp.DataOffset() < header::kTCPMinimumSize || tcp.DataOffset() > segment.size()) return false;
  // Both views lie over the same bytes; only the one matching v6 is used.
  header::IPv4 ip4(packet);
  header::IPv6 ip6(packet);
  auto srcSlice = v6 ? ip6.SourceAddressSlice() : ip4.SourceAddressSlice();
  auto dstSlice = v6 ? ip6.DestinationAddressSlice() : ip4.DestinationAddressSlice();
  // Taken as values before any rewrite, because the slices point into the packet. In the loopback
  // branch the source field is overwritten first, and src still has to supply the old address for
  // the destination.
  Addr src = Addr::FromSlice(srcSlice), dst = Addr::FromSlice(dstSlice);
  const Addr& server = v6 ? inet6ServerAddress_ : inet4ServerAddress_;
  const Addr& natAddr = v6 ? inet6Address_ : inet4Address_;
  uint16_t listenPort = v6 ? tcpPort6_ : tcpPort_;
  if (listenPort == 0) return false;  // no listener of this family: nowhere to send it
  const auto& loopbacks = v6 ? inet6LoopbackAddress_ : inet4LoopbackAddress_;
  auto set = [&](std::span<uint8_t> field, const Addr& a) {
    auto b = a.AsSlice();
    std::copy(b.begin(), b.end(), field.begin());
  };
  // The listener's answer. Say a client on port 50000 calls port 443, holds NAT port 10000, and
  // the listener is on 40000: the answer goes from 40000 to 10000 and leaves here as 443 to 50000,
  // with the addresses restored to match.
  if (src == server && tcp.SourcePort() == listenPort) {
    uint16_t port = tcp.DestinationPort();
    auto session = tcpNat_->LookupBack(port, tcp.Flags());
    if (!session) {
      return exceptions::New(v6 ? "ipv6: tcp: session not found: " : "ipv4: tcp: session not found: ", port);
    }
    set(srcSlice, session->Destination.Addr);
    tcp.SetSourcePort(session->Destination.Port);
    set(dstSlice, session->Source.Addr);
    tcp.SetDestinationPort(session->Source.Port);
    // The last argument gives the direction: false for the listener's side, true for the client's.
    // Flags are not touched by the rewrite, so reading them afterwards is fine.
    tcpNat_->Observe(port, tcp.Flags(), false);
  } else if (std::find(loopbacks.begin(), loopbacks.end(), dst) != loopbacks.end()) {
    // Reflected to the host: it sees the loopback address connect to its own
    // address on the same port.
    set(srcSlice, dst);
    set(dstSlice, src);
  } else {
    // Uses the original endpoints, so it has to run before the fields are rewritten. The handler
    // is passed in, and an error means the flow gets no port.
    auto port = tcpNat_->Lookup(Endpoint{src, tcp.SourcePort()}, Endpoint{dst, tcp.DestinationPort()}, *handler_,
                                tcp.Flags());
    if (!port.Ok()) {
      // A rule that asks for a drop gets silence, while any other refusal is answered with a reset
      // so that the client fails at once instead of retrying.
      if (IsDropByRule(port.Err())) return false;
      // The packet is still as the client sent it, which ResetTCP needs in order to answer in the
      // name of the real destination.
      if (Error err = ResetTCP(packet, v6)) return err;
      return false;
    }
    set(srcSlice, natAddr);
    tcp.SetSourcePort(port.Value());
    set(dstSlice, server);
    // In the same example, 50000 to 443 becomes 10000 to 40000, coming from the NAT address and
    // going to the listener's.
    tcp.SetDestinationPort(listenPort);
    tcpNat_->Observe(port.Value(), tcp.Flags(), true);
  }
  // The checksums cover addresses and ports, so they come after every branch has finished its
  // changes. A partial one gets only the new pseudo-header sum; the kernel adds the rest.
  if (partial) {
    TCPPartialChecksum(srcSlice, dstSlice, segment);
  } else if (!txChecksumOffload_) {
    TCPChecksum(srcSlice, dstSlice, segment);
  }
  // The addresses in the IPv4 header changed too; IPv6 has no header checksum.
  if (!v6) IPv4HeaderChecksum(ip4);
  return true;
}

// Answers a refused segment with a reset that seems to come from its destination, written straight
// to the device. Expects the unmodified packet, with the TCP bounds already checked by ProcessTCP.
Error SystemStack::ResetTCP(std::span<const uint8_t> packet, bool v6) {
  // The low half of the first byte counts 32-bit words: 0x45 gives 5, so 20 bytes. The reply
  // carries no options and uses the minimum size instead.
  size_t hl = v6 ? header::kIPv6MinimumSize : size_t((packet[0] & 0x0F) * 4);
  size_t ipLen = v6 ? header::kIPv6MinimumSize : header::kIPv4MinimumSize;
  auto in = packet.subspan(hl);
  // The header view needs writable bytes and the packet is const, so the fixed part of the TCP
  // header is copied.
  auto inBytes = std::vector<uint8_t>(in.begin(), in.begin() + header::kTCPMinimumSize);
  header::TCP offending(inBytes);
  size_t dataLen = in.size() - offending.DataOffset();
  auto buf = common::buf::NewSize(frontHeadroom_ + ipLen + header::kTCPMinimumSize);
  auto out = buf->Extend(frontHeadroom_ + ipLen + header::kTCPMinimumSize);
  // Clears the headroom and the header fields that are not set below, since a pooled buffer may
  // hold old data.
  std::fill(out.begin(), out.end(), 0);
  auto ipb = out.subspan(frontHeadroom_, ipLen);
  auto seg = out.subspan(frontHeadroom_ + ipLen);
  std::span<uint8_t> srcSlice, dstSlice;
  if (v6) {
    header::IPv6 in6(std::span<uint8_t>(const_cast<uint8_t*>(packet.data()), packet.size()));
    header::IPv6 ip(ipb);
    header::IPv6Fields f;
    f.PayloadLength = uint16_t(header::kTCPMinimumSize);
    f.TransportProtocol = gtcpip::kTCPProtocolNumber;
    f.HopLimit = kDefaultTTL;
    // Source and destination trade places, here and in the ports below, so that the client can
    // match the reset to its connection.
    f.SrcAddr = in6.DestinationAddr();
    f.DstAddr = in6.SourceAddr();
    ip.Encode(f);
    srcSlice = ip.SourceAddressSlice();
    dstSlice = ip.DestinationAddressSlice();
  } else {
    header::IPv4 in4(std::span<uint8_t>(const_cast<uint8_t*>(packet.data()), packet.size()));
    header::IPv4 ip(ipb);
    header::IPv4Fields f;
    f.TotalLength = uint16_t(ipLen + header::kTCPMinimumSize);
    f.TTL = kDefaultTTL;
    f.Protocol = gtcpip::kTCPProtocolNumber;
    f.SrcAddr = in4.DestinationAddr();
    f.DstAddr = in4.SourceAddr();
    ip.Encode(f);
    srcSlice = ip.SourceAddressSlice();
    dstSlice = ip.DestinationAddressSlice();
  }
  header::TCPFields f;
  f.SrcPort = offending.DestinationPort();
  f.DstPort = offending.SourcePort();
  f.DataOffset = uint8_t(header::kTCPMinimumSize);
  // TCP accepts a reset only if its numbers fit. When the segment acknowledges something, that
  // number is the sequence the client expects next, and a plain RST with it is enough.
  if (offending.Flags() & header::kTCPFlagAck) {
    f.Flags = header::kTCPFlagRst;
    f.SeqNum = offending.AckNumber();
  } else {
    f.Flags = header::kTCPFlagRst | header::kTCPFlagAck;
    // Without an ACK the reset must acknowledge all that was sent: data bytes plus one each for
    // SYN and FIN. A bare SYN with sequence 1000 gives 1001; 10 data bytes with FIN give 1011.
    // Unsigned overflow wraps just as sequence numbers do.
    uint32_t ack = offending.SequenceNumber() + uint32_t(dataLen);
    if (offending.Flags() & header::kTCPFlagSyn) ack++;
    if (offending.Flags() & header::kTCPFlagFin) ack++;
    f.AckNum = ack;
  }
  header::TCP(seg).Encode(f);
  if (!txChecksumOffload_) TCPChecksum(srcSlice, dstSlice, seg);
  if (!v6) IPv4HeaderChecksum(header::IPv4(ipb));
  auto w = tun_->Write(buf->Bytes());
  return w.Ok() ? Error() : w.Err();
}

// Turns an echo request into its reply within the same buffer, leaving identifier, sequence and
// data as they are. Short or other messages return without error and without change.
Error SystemStack::ProcessIPv4ICMP(std::span<uint8_t> packet) {
  header::IPv4 ip(packet);
  auto msg = packet.subspan(ip.HeaderLength());
  if (msg.size() < header::kICMPv4MinimumSize) return {};
  header::ICMPv4 icmp(msg);
  if (icmp.Type() != header::ICMPv4::kEchoRequest || icmp.Code() != 0) return {};
  icmp.SetType(header::ICMPv4::kEchoReply);
  // Both addresses are copied out first because the slices alias the packet; writing one directly
  // over the other would lose it.
  std::array<uint8_t, 4> src, dst;
  std::copy_n(ip.SourceAddressSlice().begin(), 4, src.begin());
  std::copy_n(ip.DestinationAddressSlice().begin(), 4, dst.begin());
  std::copy(dst.begin(), dst.end(), ip.SourceAddressSlice().begin());
  std::copy(src.begin(), src.end(), ip.DestinationAddressSlice().begin());
  // The type byte changed, so the sum is taken again. The ICMPv4 checksum does not include the
  // addresses; those are covered by the IP header checksum.
  icmp.SetChecksum(0);
  icmp.SetChecksum(uint16_t(~checksum::Checksum(msg, 0)));
  IPv4HeaderChecksum(ip);
  return {};
}

Error SystemStack::ProcessIPv6ICMP(std::span<uint8_t> packet) {
  header::IPv6 ip(packet);
  auto msg = packet.subspan(header::kIPv6MinimumSize);
  if (msg.size() < header::kICMPv6MinimumSize) return {};
  header::ICMPv6 icmp(msg);
  if (icmp.Type() != header::ICMPv6::kEchoRequest || icmp.Code() != 0) return {};
  icmp.SetType(header::ICMPv6::kEchoReply);
  std::array<uint8_t, 16> src, dst;
  std::copy_n(ip.SourceAddressSlice().begin(), 16, src.begin());
  std::copy_n(ip.DestinationAddressSlice().begin(), 16, dst.begin());
  std::copy(dst.begin(), dst.end(), ip.SourceAddressSlice().begin());
  std::copy(src.begin(), src.end(), ip.DestinationAddressSlice().begin());
  icmp.SetChecksum(0);
  // Unlike ICMPv4, the ICMPv6 checksum also covers a pseudo-header with addresses, length and
  // protocol, so the sum starts from that.
  uint16_t s = header::PseudoHeaderChecksum(gtcpip::kICMPv6ProtocolNumber, ip.SourceAddressSlice(),
                                            ip.DestinationAddressSlice(), uint16_t(msg.size()));
  icmp.SetChecksum(uint16_t(~checksum::Checksum(msg, s)));
  return {};
}

}  // namespace velkor::tun
