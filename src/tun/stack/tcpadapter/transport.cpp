/*
 * Connects the TCP core to the stack in both directions. Inbound, Parse validates a packet and
 * stores the parsed segment in it; DeliverToConnection, the forwarder and
 * HandleUnknownDestinationPacket then read it back through ParsedSegment. Outbound, the core calls
 * WriteSegment, which finds a route, settles the checksum and hands the network layer a packet,
 * copying payload only where the link or headroom demands it. The stack is held weakly, so calls
 * that need it lock it first and do without once it is gone.
 */
#include "tun/stack/tcpadapter/transport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/transport.h"

namespace velkor::tun::stack::tcpadapter {

namespace cs = internal::gtcpip::checksum;
using internal::gtcpip::header::kTCPMinimumSize;
using internal::gtcpip::header::PseudoHeaderChecksum;
using internal::gtcpip::header::TCP;

tcp::Address ToCore(const Address& a) { return tcp::Address::From(a.AsSlice()); }
Address FromCore(const tcp::Address& a) { return Address::FromBytes(a.Span()); }

tcp::FlowId ToFlow(const TransportEndpointID& id) {
  return {ToCore(id.LocalAddress), id.LocalPort, ToCore(id.RemoteAddress), id.RemotePort};
}

TransportEndpointID FromFlow(const tcp::FlowId& f) {
  // The endpoint ID takes each port before its address, while FlowId takes the address first.
  return {f.local_port, FromCore(f.local), f.remote_port, FromCore(f.remote)};
}

std::span<const uint8_t> SegmentBytes(PacketBuffer& pkt) {
  auto h = pkt.TransportHeader();
  if (h.empty()) return pkt.Data();
  // The span starts at the header and runs on over the data, which holds only while the two lie
  // next to each other in memory. Before the header is consumed, Data alone is the whole segment.
  return {h.data(), h.size() + pkt.DataSize()};
}

// The parsed segment travels through the packet's raw storage by memcpy, so it must be trivially
// copyable and must fit there.
static_assert(std::is_trivially_copyable_v<tcp::Segment>);
static_assert(sizeof(tcp::Segment) <= sizeof(PacketBuffer::transport_parse));

bool ParsedSegment(PacketBuffer& pkt, tcp::Segment& seg) {
  // Parse has normally left its result here; a packet without one is parsed afresh. On failure seg
  // is left untouched.
  if (pkt.transport_parsed) {
    std::memcpy(&seg, pkt.transport_parse.data(), sizeof(seg));
    return true;
  }
  auto r = tcp::ParseSegment(SegmentBytes(pkt));
  if (!r.Ok()) return false;
  seg = r.Value();
  return true;
}

Protocol::Protocol(const std::shared_ptr<Stack>& stack) : stack_(stack) {
  core_ = std::make_unique<tcp::Protocol>(stack->Clock(), *this);
  std::weak_ptr<Stack> weak = stack;
  // The callback holds a weak reference, so the timer driver does not keep the stack alive; a
  // deadline change after the stack is gone does nothing.
  core_->DriveTimers([weak](runtime::MonoTime at) {
    if (auto s = weak.lock()) s->OnDeadlineChanged(at);
  });
}

std::optional<runtime::MonoTime> Protocol::Poll(runtime::MonoTime now) { return core_->Poll(now); }

Protocol::~Protocol() { core_->Close(); }

std::shared_ptr<Protocol> Protocol::New(const std::shared_ptr<Stack>& stack) {
  return std::shared_ptr<Protocol>(new Protocol(stack));
}

bool Protocol::Parse(PacketBuffer& pkt, const NetworkInfo& net, bool verified, uint16_t& src_port,
                     uint16_t& dst_port) {
  // TCP is unicast only (RFC 1122 4.2.3.10).
  if (pkt.packet_type == PacketType::kBroadcast || pkt.packet_type == PacketType::kMulticast) return false;
  auto d = pkt.Data();
  // The upper bound keeps the length within the 16 bits passed to the pseudo-header sum below.
  if (d.size() < kTCPMinimumSize || d.size() > 0xFFFF) {
    stats_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  TCP t(d);
  size_t off = t.DataOffset();
  // The header must hold at least its fixed 20 bytes and end within the segment; a 24-byte segment
  // claiming a 32-byte header is dropped.
  if (off < kTCPMinimumSize || off > d.size()) {
    stats_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!verified) {
    uint16_t s = PseudoHeaderChecksum(kProtocolNumber, net.source.AsSlice(), net.destination.AsSlice(),
                                      static_cast<uint16_t>(d.size()));
    // The sum covers the checksum field itself, so an intact segment adds up to all ones, 0xFFFF.
    if (cs::Checksum(d, s) != 0xFFFF) {
      stats_.bad_checksum.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  // The one parse of the segment; its payload view points into the packet.
  auto seg = tcp::ParseSegment(d);
  if (!seg.Ok()) {
    stats_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::memcpy(pkt.transport_parse.data(), &seg.Value(), sizeof(tcp::Segment));
  pkt.transport_parsed = true;
  src_port = t.SourcePort();
  dst_port = t.DestinationPort();
  // Options go with the header, so Data is the payload alone from here on; SegmentBytes joins the
  // two again.
  pkt.ConsumeTransportHeader(off);
  return true;
}

namespace {

// A received packet's reference, for a receive queue that keeps a large
// segment's payload in place.
void RetainPacket(void* p) {
  // The first handle leaves the count as it is and the copy adds one; releasing both keeps their
  // destructors from taking it back, so a count of 1 ends as 2.
  PacketBufferPtr borrowed(static_cast<PacketBuffer*>(p));  // adopts: no count taken
  PacketBufferPtr kept(borrowed);                           // the queue's reference
  (void)borrowed.release();
  (void)kept.release();  // dropped by ReleasePacket
}
// Adopts the reference that RetainPacket left and drops it at the end of the scope, so it must run
// once for each retain.
void ReleasePacket(void* p) { PacketBufferPtr drop(static_cast<PacketBuffer*>(p)); }

}  // namespace

bool Protocol::DeliverToConnection(const TransportEndpointID& id, const NetworkInfo& net, PacketBufferPtr& pkt) {
  tcp::Segment seg;
  if (!ParsedSegment(*pkt, seg)) {
    stats_.malformed.fetch_add(1, std::memory_order_relaxed);
    return true;  // dropped
  }
  // The hold is a local and seg only points to it, so the pointer is good for this call alone;
  // keeping the payload longer takes a reference through RetainPacket.
  tcp::PayloadHold hold{pkt.get(), RetainPacket, ReleasePacket, pkt->StorageSize()};
  seg.hold = &hold;
  return core_->DeliverToConnection(ToCore(net.source), ToCore(net.destination), seg);
}

void Protocol::HandleUnknownDestinationPacket(const TransportEndpointID& id, const NetworkInfo& net,
                                              PacketBufferPtr pkt) {
  tcp::Segment seg;
  // A segment that cannot be parsed gets no answer.
  if (!ParsedSegment(*pkt, seg)) return;
  core_->ResetStray(ToCore(net.source), ToCore(net.destination), seg);
}

void Protocol::Close() { core_->Close(); }

namespace {

// A core connection as the stack's endpoint, for teardown only: its
// segments reach it through DeliverToConnection.
class CoreEndpoint final : public TransportEndpoint {
 public:
  explicit CoreEndpoint(std::shared_ptr<tcp::Conn> c) : c_(std::move(c)) {}
  void HandlePacket(const TransportEndpointID&, PacketBufferPtr) override {}
  void Abort() override { c_->Abort(); }

 private:
  std::shared_ptr<tcp::Conn> c_;
};

}  // namespace

std::vector<std::shared_ptr<TransportEndpoint>> Protocol::Endpoints() {
  std::vector<std::shared_ptr<TransportEndpoint>> out;
  // The wrappers are new on each call, so two calls give different pointers for the same
  // connection.
  for (auto& c : core_->Endpoints()) out.push_back(std::make_shared<CoreEndpoint>(std::move(c)));
  return out;
}

namespace {

// A route remembered between segments; it may be used only while valid is set and generation
// equals the stack's current one.
struct RoutePath final : tcp::NetworkWriter::Path {
  Route route;
  uint64_t generation = 0;
  bool valid = false;
};

}  // namespace

std::unique_ptr<tcp::NetworkWriter::Path> Protocol::NewPath(const tcp::Address&, const tcp::Address&) {
  return std::make_unique<RoutePath>();
}

const Route* Protocol::RouteFor(Stack& stack, const tcp::Address& src, const tcp::Address& dst, Path* path,
                                Route& fresh) {
  // The cast is unchecked: path must be null or come from NewPath.
  auto* rp = static_cast<RoutePath*>(path);
  // Read before the lookup: if the routes change while FindRoute runs, the older number is stored
  // and the next segment looks the route up again.
  uint64_t gen = stack.RouteGeneration();
  if (rp && rp->valid && rp->generation == gen && !stack.Closed()) return &rp->route;
  auto route = stack.FindRoute(0, FromCore(src), FromCore(dst), src.Is4() ? kIPv4ProtocolNumber : kIPv6ProtocolNumber,
                               false);
  if (!route.Ok()) {
    if (rp) rp->valid = false;
    stats_.no_route.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (!rp) {
    // With no path to cache in, the route lives in the caller's variable, and the returned pointer
    // is good only as long as that is.
    fresh = std::move(route.Value());
    return &fresh;
  }
  rp->route = std::move(route.Value());
  rp->generation = gen;
  rp->valid = true;
  return &rp->route;
}

void Protocol::WriteSegment(tcp::OutPacket& out, Path* path) {
  auto stack = stack_.lock();
  auto bytes = out.Bytes();
  if (!stack || bytes.size() < kTCPMinimumSize) return;
  Route fresh;
  const Route* r = RouteFor(*stack, out.src, out.dst, path, fresh);
  if (!r) return;
  // The upper half of byte 12 counts the header in 4-byte words: 0x80 gives 8 * 4 = 32 bytes. The
  // cap keeps a wrong count within the buffer.
  size_t hl = std::min<size_t>((bytes[12] >> 4) * 4u, bytes.size());
  size_t tcp_len = bytes.size() + out.PiecesSize();
  size_t ip_len = (out.src.Is4() ? 20 : 40) + tcp_len;
  // What the network layer will do with it: hand it to the link to cut,
  // send it whole, or fragment it.
  auto [whole, segmented] = r->ShapeOf(ip_len, out.gso_size);
  // A segment the link will cut keeps its checksum pending, as each cut needs its own. Otherwise
  // it is filled in now, before the branches below copy the header or give the buffer away.
  if (out.checksum_pending && !segmented)
    tcp::SetChecksum(out.buf->Bytes(), out.Pieces(), tcp::PseudoSum(out.src.Span(), out.dst.Span(), uint32_t(tcp_len)));
  // Pieces stay where they are only if the packet goes out whole and the link can gather;
  // otherwise they are joined below.
  bool gather = out.piece_count > 0 && whole && r->GathersWrites();
  PacketBufferPtr pkt;
  if (out.piece_count > 0 && !gather) {
    // A link that needs the bytes together: the one copy.
    std::array<std::span<const uint8_t>, tcp::OutPacket::kMaxPieces + 1> all{bytes.subspan(hl)};
    // The payload already behind the header in the buffer comes first and the pieces follow in
    // order, hence the one extra slot.
    std::copy(out.pieces.begin(), out.pieces.begin() + out.piece_count, all.begin() + 1);
    pkt = PacketBuffer::NewGathered(r->MaxHeaderLength() + hl, {all.data(), out.piece_count + size_t{1}});
    std::memcpy(pkt->PushTransportHeader(hl).data(), bytes.data(), hl);
  } else if (out.buf->Start() >= r->MaxHeaderLength()) {
    // The buffer's owner changes here, so out.buf must not be used afterwards.
    pkt = PacketBuffer::Adopt(std::move(out.buf), hl);
  } else {
    // A link header larger than the room the core left: one copy.
    pkt = PacketBuffer::New(r->MaxHeaderLength() + hl, bytes.subspan(hl));
    std::memcpy(pkt->PushTransportHeader(hl).data(), bytes.data(), hl);
  }
  static_assert(tcp::OutPacket::kMaxPieces <= PacketBuffer::kMaxPieces);
  if (gather) (void)pkt->SetPieces(out.Pieces());
  pkt->transport_protocol = kProtocolNumber;
  pkt->gso_size = out.gso_size;
  // A lost segment is the core's to retransmit.
  if (r->WritePacket({kProtocolNumber, r->DefaultTTL(), 0}, std::move(pkt)))
    stats_.send_errors.fetch_add(1, std::memory_order_relaxed);
}

void Protocol::WriteSegment(const tcp::Address& src, const tcp::Address& dst, std::span<const uint8_t> bytes,
                            uint16_t gso_size) {
  // The bytes are copied in behind kHeadroom, leaving room for lower headers in front. With no
  // path given, the route is looked up on every call.
  tcp::OutPacket out{src, dst, common::buf::NewSize(kHeadroom + bytes.size())};
  out.buf->Resize(kHeadroom, bytes.size());
  if (!bytes.empty()) std::memcpy(out.buf->Bytes().data(), bytes.data(), bytes.size());
  out.gso_size = gso_size;
  WriteSegment(out, nullptr);
}

tcp::Config Protocol::ConfigFor(const tcp::FlowId& id) const {
  tcp::Config c;
  auto stack = stack_.lock();
  // With the stack gone the core's default settings are returned.
  if (!stack) return c;
  TCPSettings st = stack->GetTCPSettings();
  c.sack = st.SACKEnabled;
  c.moderate_rcvbuf = st.ModerateReceiveBuffer;
  c.rcvbuf = {size_t(st.ReceiveBuffer.Min), size_t(st.ReceiveBuffer.Default), size_t(st.ReceiveBuffer.Max)};
  c.sndbuf = {size_t(st.SendBuffer.Min), size_t(st.SendBuffer.Default), size_t(st.SendBuffer.Max)};
  bool v4 = id.local.Is4();
  size_t ip = v4 ? 20 : 40;
  // The value used when no route is found: 1460 for IPv4 and 1440 for IPv6.
  c.mss = static_cast<uint16_t>(1500 - ip - 20);
  auto route = stack->FindRoute(0, FromCore(id.local), FromCore(id.remote),
                                v4 ? kIPv4ProtocolNumber : kIPv6ProtocolNumber, false);
  if (route.Ok()) {
    // An IPv6 route with an MTU of 1280 gives 1280 - 40 - 20 = 1220. An MTU no larger than the two
    // headers keeps the value above, since the unsigned subtraction would wrap.
    uint32_t mtu = route.Value().MTU();
    // 536 is the least every host takes (RFC 9293 3.7.1).
    if (mtu > ip + 20) c.mss = static_cast<uint16_t>(std::clamp<uint32_t>(mtu - ip - 20, 536, 0xFFFF - 60));
    // Large segments are used only if more than one full mss fits: over IPv4 with an mss of 1460
    // the link must take more than 1540 bytes. A limit of 65536 leaves 65456 before the pool's cap
    // is applied.
    uint32_t gso = route.Value().GSOMaxSize();
    // Room for the IP header and the largest TCP header; and the whole
    // segment with its headroom stays within one pooled buffer.
    if (gso > ip + 60 + c.mss)
      c.gso_max = std::min<uint32_t>(gso - ip - 60, uint32_t(common::buf::kMaxPooledSize - kHeadroom - 60));
  }
  return c;
}

std::shared_ptr<Protocol> AddTo(const std::shared_ptr<Stack>& stack) {
  // The stack and the caller share the protocol; From finds it again by its number.
  auto p = Protocol::New(stack);
  stack->AddTransportProtocol(p);
  return p;
}

std::shared_ptr<Protocol> From(const Stack& stack) {
  // The cast gives null both when no TCP is registered and when it is some other implementation.
  return std::dynamic_pointer_cast<Protocol>(stack.GetTransportProtocol(kProtocolNumber));
}

}  // namespace velkor::tun::stack::tcpadapter
