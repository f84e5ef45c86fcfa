// IPv4 input and output. Input runs on the dispatch task: validate, trim to
// the total length, skip options, reassemble fragments, then hand the
// payload to ICMP or the transport demuxer. Output pushes the header and
// fragments packets larger than the link MTU.
#include "tun/internal/gtcpip/header/ip.h"

#include "tun/stack/errors.h"
#include "tun/stack/network.h"

namespace velkor::tun::stack {

using internal::gtcpip::header::IPv4;
using internal::gtcpip::header::IPv4Fields;
using internal::gtcpip::header::kIPv4FlagMoreFragments;
using internal::gtcpip::header::kIPv4MinimumSize;

// Sends one piece for WriteIPv4 or WriteIPv6. The piece sits in its own buffer, so the egress link
// addresses must be copied from the whole packet for AddHeader to find them. A failure is counted
// here and both writers return it at once, leaving later pieces unsent and PacketsSent unchanged.
Error WriteFragment(NIC& nic, IPStats& st, const PacketBuffer& whole, PacketBufferPtr frag,
                    NetworkProtocolNumber proto) {
  frag->network_protocol = proto;
  frag->egress_local = whole.egress_local;
  frag->egress_remote = whole.egress_remote;
  if (Error err = nic.WritePacket(std::move(frag))) {
    st.OutgoingPacketErrors.Increment();
    return err;
  }
  st.FragmentsSent.Increment();
  return {};
}

bool IsMulticastOrBroadcast(const Address& a) {
  auto b = a.AsSlice();
  if (a.Len() == 4) return (b[0] & 0xF0) == 0xE0 || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
  if (a.Len() == 16) return b[0] == 0xFF;
  return false;
}

// Drops end in a counter and a plain return, as there is no result to report. The order matters:
// the length check comes before any other header field is read, and the address checks come before
// a fragment can take up reassembly state.
void HandleIPv4(Stack& stack, NIC& nic, PacketBufferPtr pkt) {
  auto& st = stack.GetStats().IP;
  st.PacketsReceived.Increment();
  auto d = pkt->Data();
  IPv4 h(d);
  if (!h.IsValid(d.size())) {
    st.MalformedPacketsReceived.Increment();
    return;
  }
  bool verified = nic.Endpoint().Capabilities() & kCapabilityRXChecksumOffload;
  // The sum runs over the header with its checksum field included, so an intact header folds to
  // 0xFFFF.
  if (!verified && h.CalculateChecksum() != 0xFFFF) {
    st.MalformedPacketsReceived.Increment();
    return;
  }
  // With a total length of 28 in a 46-byte link payload, the last 18 bytes go. Left in place, they
  // would reach the transport as data.
  pkt->TrimData(h.TotalLength());  // drop link padding
  NetworkInfo net{kIPv4ProtocolNumber, h.SourceAddress(), h.DestinationAddress(), h.TTL()};
  if (!nic.Accepts(net.destination)) {
    st.InvalidDestinationAddressesReceived.Increment();
    return;
  }
  if (IsMulticastOrBroadcast(net.source)) {
    st.InvalidSourceAddressesReceived.Increment();
    return;
  }
  if (IsMulticastOrBroadcast(net.destination)) {
    pkt->packet_type = (net.destination.AsSlice()[0] & 0xF0) == 0xE0 ? PacketType::kMulticast
                                                                       : PacketType::kBroadcast;
  }
  size_t hl = h.HeaderLength();
  if (hl > kIPv4MinimumSize) st.OptionsSkipped.Increment();  // options carry nothing we act on
  uint8_t proto = h.Protocol();

  // Both tests are needed: the first fragment has offset 0 with the flag set, the last has the
  // flag clear with a nonzero offset.
  if (h.More() || h.FragmentOffset() != 0) {
    st.FragmentsReceived.Increment();
    Reassembler::Datagram dg;
    Reassembler::Outcome out;
    std::optional<runtime::MonoTime> deadline;
    {
      auto& layer = stack.IPv4Layer();
      std::lock_guard lock(layer.FragmentsMutex());
      out = layer.Fragments().Process(stack.Clock().Now(), {net.source, net.destination, h.ID(), proto},
                                      h.FragmentOffset(), h.More(), h.Payload(), proto, &dg);
      deadline = layer.Fragments().NextDeadline();
    }
    // Runs after the block above has released the fragment mutex, and also when the fragment was
    // refused, since Process may have changed the earliest deadline either way.
    if (deadline) stack.OnDeadlineChanged(*deadline);
    if (out == Reassembler::Outcome::kMalformed) st.MalformedFragmentsReceived.Increment();
    if (out == Reassembler::Outcome::kDropped) st.FragmentsDropped.Increment();
    if (out != Reassembler::Outcome::kComplete) return;
    // The pieces can add up to more than the 16-bit length field holds: a 20-byte header with
    // 65520 bytes of data makes 65540, which the cast below would cut to 4.
    if (hl + dg.data.size() > 0xFFFF) {
      st.MalformedFragmentsReceived.Increment();
      return;
    }
    st.FragmentsReassembled.Increment();
    // A whole datagram: the first header's fields with the full length.
    PacketBufferPtr whole = PacketBuffer::New(0, {d.first(hl), dg.data});
    // hl and d both belong to the fragment that completed the datagram, so the copied header and
    // its length agree. Length, flags and offset still describe that fragment and are rewritten
    // before the checksum, whose field must be zero while it is summed.
    IPv4 wh(whole->Data());
    wh.SetTotalLength(static_cast<uint16_t>(hl + dg.data.size()));
    wh.SetFlagsFragmentOffset(0, 0);
    wh.SetChecksum(0);
    wh.SetChecksum(static_cast<uint16_t>(~wh.CalculateChecksum()));
    // The new buffer knows nothing of how the packet arrived, so the NIC, protocol and the
    // multicast or broadcast mark set above are carried over.
    whole->nic = pkt->nic;
    whole->network_protocol = pkt->network_protocol;
    whole->packet_type = pkt->packet_type;
    pkt = std::move(whole);
  }
  pkt->ConsumeNetworkHeader(hl);
  if (proto == kICMPv4ProtocolNumber) {
    if (stack.Options().ICMP) HandleICMPv4(stack, nic, net, std::move(pkt));
    return;
  }
  stack.DeliverTransportPacket(nic, net, proto, std::move(pkt));
}

namespace {

// Writes a 20-byte header without options into b. The checksum goes in last, because it covers the
// other fields. offset is in bytes.
void EncodeHeader(std::span<uint8_t> b, const Route& r, const NetworkHeaderParams& p, uint16_t total,
                  uint16_t id, uint8_t flags, uint16_t offset) {
  IPv4Fields f;
  f.TOS = p.TOS;
  f.TotalLength = total;
  f.ID = id;
  f.Flags = flags;
  f.FragmentOffset = offset;
  f.TTL = p.TTL;
  f.Protocol = static_cast<uint8_t>(p.Protocol);
  f.SrcAddr = internal::gtcpip::AddrFromAddress(r.LocalAddress);
  f.DstAddr = internal::gtcpip::AddrFromAddress(r.RemoteAddress);
  IPv4 h(b);
  h.Encode(f);
  h.SetChecksum(static_cast<uint16_t>(~h.CalculateChecksum()));
}

}  // namespace

// Takes a transport payload with no IP header yet. PacketsSent rises once per packet, however many
// fragments it takes; FragmentsSent counts the pieces.
Error WriteIPv4(Stack& stack, NIC& nic, const Route& r, const NetworkHeaderParams& p,
                PacketBufferPtr pkt) {
  auto& st = stack.GetStats().IP;
  size_t payload = pkt->Size();
  size_t total = kIPv4MinimumSize + payload;
  if (total > 0xFFFF) {
    st.OutgoingPacketErrors.Increment();
    return ErrMessageTooLong();
  }
  uint16_t id = static_cast<uint16_t>(stack.IPv4Layer().NextID());
  uint32_t mtu = nic.Endpoint().MTU();
  // A packet the link will segment stays whole even above the MTU, and an MTU of 0 means no limit,
  // so the fragment path below runs only with a nonzero MTU.
  if (ShapeOfSend(nic.Endpoint(), total, pkt->gso_size).whole) {
    EncodeHeader(pkt->PushNetworkHeader(kIPv4MinimumSize), r, p, static_cast<uint16_t>(total), id, 0, 0);
    pkt->network_protocol = kIPv4ProtocolNumber;
    Error err = nic.WritePacket(std::move(pkt));
    (err ? st.OutgoingPacketErrors : st.PacketsSent).Increment();
    return err;
  }
  // Fragment: every piece but the last carries a multiple of 8 bytes.
  size_t chunk = mtu > kIPv4MinimumSize ? ((mtu - kIPv4MinimumSize) / 8) * 8 : 0;
  if (chunk == 0) {
    st.OutgoingPacketErrors.Increment();
    return ErrMessageTooLong();
  }
  auto all = pkt->AsSpan();
  // Headroom for both the IP header pushed here and the link header the endpoint adds later.
  size_t reserve = nic.Endpoint().MaxHeaderLength() + kIPv4MinimumSize;
  for (size_t off = 0; off < payload; off += chunk) {
    size_t n = std::min(chunk, payload - off);
    bool more = off + n < payload;
    PacketBufferPtr frag = PacketBuffer::New(reserve, all.subspan(off, n));
    // The pieces share id, which lets the receiver group them; each has its own length and offset,
    // and all but the last carry the more-fragments flag.
    EncodeHeader(frag->PushNetworkHeader(kIPv4MinimumSize), r, p,
                 static_cast<uint16_t>(kIPv4MinimumSize + n), id, more ? kIPv4FlagMoreFragments : 0,
                 static_cast<uint16_t>(off));
    if (Error err = WriteFragment(nic, st, *pkt, std::move(frag), kIPv4ProtocolNumber)) return err;
  }
  st.PacketsSent.Increment();
  return {};
}

}  // namespace velkor::tun::stack
