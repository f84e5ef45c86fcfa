// IPv6 input and output. Input walks the extension headers with bounds
// checks (hop-by-hop only first; options whose type asks for a discard are
// honoured, others skipped; a routing header with segments left is dropped,
// as we are no router), reassembles fragments and hands the payload on.
// Output pushes the fixed header and fragments with a fragment header when
// the packet exceeds the link MTU.
#include "tun/internal/gtcpip/header/ip.h"

#include "tun/stack/errors.h"
#include "tun/stack/network.h"

namespace velkor::tun::stack {

using internal::gtcpip::header::IPv6;
using internal::gtcpip::header::IPv6Fields;
using internal::gtcpip::header::kIPv6MinimumSize;

namespace {

// Next-header values that HandleIPv6 deals with itself. A value outside this list ends its walk
// and is taken as the payload's protocol.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kNoNextHeader = 59;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kFragmentHeaderSize = 8;

// Options of a hop-by-hop or destination header (after its 2 fixed bytes).
// False when an option's type says to discard the packet when unknown.
bool OptionsAcceptable(std::span<const uint8_t> opts) {
  size_t i = 0;
  while (i < opts.size()) {
    uint8_t type = opts[i];
    if (type == 0) {  // Pad1
      i++;
      continue;
    }
    // Only Pad1 is a lone byte. Any other type needs a length byte after it, and its data must end
    // inside the header, otherwise the next step would read beyond opts.
    if (i + 1 >= opts.size()) return false;
    size_t len = opts[i + 1];
    if (i + 2 + len > opts.size()) return false;
    if (type != 1 && (type >> 6) != 0) return false;  // unknown and not "skip"
    i += 2 + len;
  }
  return true;
}

}  // namespace

// The fixed header is checked and consumed first, then the loop moves the boundary between network
// header and payload forward until next names something that is not an extension header. What
// remains in Data() is then the transport payload.
void HandleIPv6(Stack& stack, NIC& nic, PacketBufferPtr pkt) {
  auto& st = stack.GetStats().IP;
  st.PacketsReceived.Increment();
  auto d = pkt->Data();
  IPv6 h(d);
  if (!h.IsValid(d.size())) {
    st.MalformedPacketsReceived.Increment();
    return;
  }
  pkt->TrimData(kIPv6MinimumSize + h.PayloadLength());
  NetworkInfo net{kIPv6ProtocolNumber, h.SourceAddress(), h.DestinationAddress(), h.HopLimit()};
  // Multicast gets through here even when the NIC does not accept it, so that the block below can
  // decide by promiscuous mode.
  if (!nic.Accepts(net.destination) && !IsMulticastOrBroadcast(net.destination)) {
    st.InvalidDestinationAddressesReceived.Increment();
    return;
  }
  if (IsMulticastOrBroadcast(net.source)) {
    st.InvalidSourceAddressesReceived.Increment();
    return;
  }
  if (IsMulticastOrBroadcast(net.destination)) {
    pkt->packet_type = PacketType::kMulticast;
    if (!nic.Promiscuous()) {
      // Without group membership there is nobody to deliver it to.
      st.InvalidDestinationAddressesReceived.Increment();
      return;
    }
  }
  uint8_t next = h.NextHeader();
  pkt->ConsumeNetworkHeader(kIPv6MinimumSize);

  // Each extension header consumes at least 8 bytes, so this ends.
  for (bool first = true;; first = false) {
    auto rest = pkt->Data();
    if (next == kHopByHop || next == kDestinationOptions || next == kRouting) {
      // first holds only for the first turn, so hop-by-hop is also refused after a fragment header
      // or inside a reassembled datagram.
      if (next == kHopByHop && !first) {
        st.MalformedPacketsReceived.Increment();
        return;
      }
      if (rest.size() < 8) {
        st.MalformedPacketsReceived.Increment();
        return;
      }
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 255 means 2048.
      // The check that follows keeps the option walk and ExtendNetworkHeader within the packet.
      size_t len = (size_t(rest[1]) + 1) * 8;
      if (len > rest.size()) {
        st.MalformedPacketsReceived.Increment();
        return;
      }
      if (next == kRouting) {
        if (rest[3] != 0) {  // segments left: we would have to forward it
          st.InvalidDestinationAddressesReceived.Increment();
          return;
        }
      } else if (!OptionsAcceptable(rest.subspan(2, len - 2))) {
        st.MalformedPacketsReceived.Increment();
        return;
      }
      st.OptionsSkipped.Increment();
      // next must be read before the header is moved out of Data(), and the following turn fetches
      // rest afresh.
      next = rest[0];
      pkt->ExtendNetworkHeader(len);
      continue;
    }
    if (next == kFragment) {
      if (rest.size() < kFragmentHeaderSize) {
        st.MalformedPacketsReceived.Increment();
        return;
      }
      uint8_t frag_next = rest[0];
      // The offset field fills the top 13 bits in units of 8, so masking the low three bits gives
      // bytes directly. For 0x05C9 the offset is 1480 and the lowest bit says more follow.
      uint16_t off_flags = static_cast<uint16_t>(rest[2] << 8 | rest[3]);
      uint32_t offset = off_flags & 0xFFF8;
      bool more = off_flags & 1;
      uint32_t id = uint32_t(rest[4]) << 24 | uint32_t(rest[5]) << 16 | uint32_t(rest[6]) << 8 | rest[7];
      auto data = rest.subspan(kFragmentHeaderSize);
      // Offset 0 with nothing to follow is already the whole payload, so it skips the reassembler
      // and the walk goes on behind the fragment header.
      if (offset == 0 && !more) {  // an atomic fragment
        pkt->ExtendNetworkHeader(kFragmentHeaderSize);
        next = frag_next;
        continue;
      }
      st.FragmentsReceived.Increment();
      Reassembler::Datagram dg;
      Reassembler::Outcome out;
      std::optional<runtime::MonoTime> deadline;
      {
        auto& layer = stack.IPv6Layer();
        std::lock_guard lock(layer.FragmentsMutex());
        // The key uses 0 where IPv4 puts the protocol, so fragments are matched by addresses and
        // id alone; frag_next is handed over separately and comes back as first_proto.
        out = layer.Fragments().Process(stack.Clock().Now(), {net.source, net.destination, id, 0}, offset,
                                        more, data, frag_next, &dg);
        deadline = layer.Fragments().NextDeadline();
      }
      if (deadline) stack.OnDeadlineChanged(*deadline);
      if (out == Reassembler::Outcome::kMalformed) st.MalformedFragmentsReceived.Increment();
      if (out == Reassembler::Outcome::kDropped) st.FragmentsDropped.Increment();
      if (out != Reassembler::Outcome::kComplete) return;
      // The payload length field is 16 bits wide and does not count the 40-byte fixed header, so
      // only the data is measured.
      if (dg.data.size() > 0xFFFF) {
        st.MalformedFragmentsReceived.Increment();
        return;
      }
      st.FragmentsReassembled.Increment();
      // A whole datagram: the fixed header with the full payload after it.
      PacketBufferPtr whole = PacketBuffer::New(0, {pkt->NetworkHeader().first(kIPv6MinimumSize), dg.data});
      IPv6 wh(whole->Data());
      wh.SetPayloadLength(static_cast<uint16_t>(dg.data.size()));
      wh.SetNextHeader(dg.first_proto);
      whole->nic = pkt->nic;
      whole->network_protocol = pkt->network_protocol;
      whole->packet_type = pkt->packet_type;
      whole->ConsumeNetworkHeader(kIPv6MinimumSize);
      pkt = std::move(whole);
      // The walk resumes on the reassembled data, which may itself begin with extension headers
      // such as destination options.
      next = dg.first_proto;
      continue;
    }
    break;
  }
  if (next == kNoNextHeader) return;
  if (next == kICMPv6ProtocolNumber) {
    if (stack.Options().ICMP) HandleICMPv6(stack, nic, net, std::move(pkt));
    return;
  }
  stack.DeliverTransportPacket(nic, net, next, std::move(pkt));
}

namespace {

// Fills the fixed 40-byte header. payload_len counts everything after it, including a fragment
// header, and there is no header checksum to compute.
void EncodeHeader(std::span<uint8_t> b, const Route& r, const NetworkHeaderParams& p,
                  uint16_t payload_len, uint8_t next) {
  IPv6Fields f;
  f.TrafficClass = p.TOS;
  f.PayloadLength = payload_len;
  f.TransportProtocol = next;
  f.HopLimit = p.TTL;
  f.SrcAddr = internal::gtcpip::AddrFromAddress(r.LocalAddress);
  f.DstAddr = internal::gtcpip::AddrFromAddress(r.RemoteAddress);
  IPv6(b).Encode(f);
}

}  // namespace

// Works like WriteIPv4, with two differences: the 16-bit limit applies to the payload without the
// fixed header, and an id is drawn only when the packet is really fragmented, because the fixed
// header has no field for it.
Error WriteIPv6(Stack& stack, NIC& nic, const Route& r, const NetworkHeaderParams& p,
                PacketBufferPtr pkt) {
  auto& st = stack.GetStats().IP;
  size_t payload = pkt->Size();
  if (payload > 0xFFFF) {
    st.OutgoingPacketErrors.Increment();
    return ErrMessageTooLong();
  }
  uint32_t mtu = nic.Endpoint().MTU();
  if (ShapeOfSend(nic.Endpoint(), kIPv6MinimumSize + payload, pkt->gso_size).whole) {
    EncodeHeader(pkt->PushNetworkHeader(kIPv6MinimumSize), r, p, static_cast<uint16_t>(payload),
                 static_cast<uint8_t>(p.Protocol));
    pkt->network_protocol = kIPv6ProtocolNumber;
    Error err = nic.WritePacket(std::move(pkt));
    (err ? st.OutgoingPacketErrors : st.PacketsSent).Increment();
    return err;
  }
  // Each piece also carries an 8-byte fragment header. An MTU of 1500 leaves 1452 bytes, rounded
  // down to 1448, so a 3000-byte payload goes out as 1448, 1448 and 104 bytes. An MTU below 56
  // gives a chunk of 0 and an error.
  size_t room = mtu > kIPv6MinimumSize + kFragmentHeaderSize ? mtu - kIPv6MinimumSize - kFragmentHeaderSize : 0;
  size_t chunk = (room / 8) * 8;
  if (chunk == 0) {
    st.OutgoingPacketErrors.Increment();
    return ErrMessageTooLong();
  }
  uint32_t id = stack.IPv6Layer().NextID();
  auto all = pkt->AsSpan();
  size_t reserve = nic.Endpoint().MaxHeaderLength() + kIPv6MinimumSize + kFragmentHeaderSize;
  for (size_t off = 0; off < payload; off += chunk) {
    size_t n = std::min(chunk, payload - off);
    bool more = off + n < payload;
    PacketBufferPtr frag = PacketBuffer::New(reserve, all.subspan(off, n));
    // Both headers are pushed as one block, so they lie next to each other: EncodeHeader fills the
    // first 40 bytes and x is the 8 after them.
    auto fh = frag->PushNetworkHeader(kIPv6MinimumSize + kFragmentHeaderSize);
    EncodeHeader(fh, r, p, static_cast<uint16_t>(kFragmentHeaderSize + n), kFragment);
    auto x = fh.subspan(kIPv6MinimumSize);
    // off is a multiple of 8, so its low three bits are free for the flag: offset 1448 with more
    // to come gives 0x05A9. The real protocol goes in x[0], as the fixed header names the fragment
    // header instead.
    uint16_t off_flags = static_cast<uint16_t>(off | (more ? 1 : 0));
    x[0] = static_cast<uint8_t>(p.Protocol);
    x[1] = 0;
    x[2] = static_cast<uint8_t>(off_flags >> 8);
    x[3] = static_cast<uint8_t>(off_flags);
    x[4] = static_cast<uint8_t>(id >> 24);
    x[5] = static_cast<uint8_t>(id >> 16);
    x[6] = static_cast<uint8_t>(id >> 8);
    x[7] = static_cast<uint8_t>(id);
    if (Error err = WriteFragment(nic, st, *pkt, std::move(frag), kIPv6ProtocolNumber)) return err;
  }
  st.PacketsSent.Increment();
  return {};
}

}  // namespace velkor::tun::stack
