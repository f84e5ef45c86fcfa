/*
 * Converts between the typed filter and packet records and the byte layouts whose offsets come
 * from lrec. Packet buffers are read and written in place, field by field. Filters are built in
 * two stages: the network and transport setters pack their fields into a raw union and set a
 * selector, then Encode copies selector and union into the lrec record, which does the final
 * layout. Decode runs the other way, and the typed getters unpack a union only if its selector or
 * address type matches.
 */
#include "filterapi/records.h"

#include <cstring>

#include "lwf/records/le.h"

namespace velkor::filterapi {

using lrec::Get16;
using lrec::Get32;
using lrec::Get64;
using lrec::Put16;
using lrec::Put32;
using lrec::Put64;

// The adapter handle shares its bytes with the start of the 16-byte queue link, so SetAdapter
// changes the first half of the link and SetQLink replaces the handle.
Handle IntermediateBuffer::GetAdapter() const { return Get64(bytes + lrec::kIbQLink); }
void IntermediateBuffer::SetAdapter(Handle h) { Put64(bytes + lrec::kIbQLink, h); }
std::array<uint8_t, 16> IntermediateBuffer::GetQLink() const {
  std::array<uint8_t, 16> l;
  std::memcpy(l.data(), bytes + lrec::kIbQLink, 16);
  return l;
}
void IntermediateBuffer::SetQLink(const std::array<uint8_t, 16>& link) {
  std::memcpy(bytes + lrec::kIbQLink, link.data(), 16);
}
uint32_t IntermediateBuffer::DeviceFlags() const { return Get32(bytes + lrec::kIbDeviceFlags); }
void IntermediateBuffer::SetDeviceFlags(uint32_t v) { Put32(bytes + lrec::kIbDeviceFlags, v); }
uint32_t IntermediateBuffer::Length() const { return Get32(bytes + lrec::kIbLength); }
void IntermediateBuffer::SetLength(uint32_t v) { Put32(bytes + lrec::kIbLength, v); }
uint32_t IntermediateBuffer::Flags() const { return Get32(bytes + lrec::kIbFlags); }
void IntermediateBuffer::SetFlags(uint32_t v) { Put32(bytes + lrec::kIbFlags, v); }
uint32_t IntermediateBuffer::M8021q() const { return Get32(bytes + lrec::kIbM8021q); }
void IntermediateBuffer::SetM8021q(uint32_t v) { Put32(bytes + lrec::kIbM8021q, v); }
uint32_t IntermediateBuffer::FilterID() const { return Get32(bytes + lrec::kIbFilterID); }
void IntermediateBuffer::SetFilterID(uint32_t v) { Put32(bytes + lrec::kIbFilterID, v); }
// The mask keeps the index within four words: Reserved(5) reads the same word as Reserved(1), 4
// bytes in.
uint32_t IntermediateBuffer::Reserved(size_t i) const { return Get32(bytes + lrec::kIbReserved + 4 * (i & 3)); }

// ---- Address unions.
void IPv4Address::SetSubnet(const IPv4Subnet& s) {
  // Type and bytes must change together, since subnet and range use the same eight bytes and only
  // the type tells a mask from an end address.
  AddressType = kAddressSubnet;
  std::memcpy(Union.data(), s.IP.data(), 4);
  std::memcpy(Union.data() + 4, s.IPMask.data(), 4);
}
void IPv4Address::SetRange(const IPv4Range& r) {
  AddressType = kAddressRange;
  std::memcpy(Union.data(), r.StartIP.data(), 4);
  std::memcpy(Union.data() + 4, r.EndIP.data(), 4);
}
std::optional<IPv4Subnet> IPv4Address::GetSubnet() const {
  // Without this check the end address of a range would come back as a mask.
  if (AddressType != kAddressSubnet) return std::nullopt;
  IPv4Subnet s;
  std::memcpy(s.IP.data(), Union.data(), 4);
  std::memcpy(s.IPMask.data(), Union.data() + 4, 4);
  return s;
}
std::optional<IPv4Range> IPv4Address::GetRange() const {
  if (AddressType != kAddressRange) return std::nullopt;
  IPv4Range r;
  std::memcpy(r.StartIP.data(), Union.data(), 4);
  std::memcpy(r.EndIP.data(), Union.data() + 4, 4);
  return r;
}
// Same scheme as IPv4 with 16-byte halves: the address first, the mask from byte 16.
void IPv6Address::SetSubnet(const IPv6Subnet& s) {
  AddressType = kAddressSubnet;
  std::memcpy(Union.data(), s.IP.data(), 16);
  std::memcpy(Union.data() + 16, s.IPMask.data(), 16);
}
void IPv6Address::SetRange(const IPv6Range& r) {
  AddressType = kAddressRange;
  std::memcpy(Union.data(), r.StartIP.data(), 16);
  std::memcpy(Union.data() + 16, r.EndIP.data(), 16);
}
std::optional<IPv6Subnet> IPv6Address::GetSubnet() const {
  if (AddressType != kAddressSubnet) return std::nullopt;
  IPv6Subnet s;
  std::memcpy(s.IP.data(), Union.data(), 16);
  std::memcpy(s.IPMask.data(), Union.data() + 16, 16);
  return s;
}
std::optional<IPv6Range> IPv6Address::GetRange() const {
  if (AddressType != kAddressRange) return std::nullopt;
  // Start and end are returned as stored; nothing checks that start is not above end.
  IPv6Range r;
  std::memcpy(r.StartIP.data(), Union.data(), 16);
  std::memcpy(r.EndIP.data(), Union.data() + 16, 16);
  return r;
}

namespace {
// An address sub-record: its type, then its union.
template <class A>
void PutAddress(uint8_t* p, const A& a) {
  // The type takes the first 4 bytes and the union follows at once. The length comes from A's own
  // union, so one template serves both address families.
  Put32(p, a.AddressType);
  std::memcpy(p + 4, a.Union.data(), a.Union.size());
}
template <class A>
A GetAddress(const uint8_t* p) {
  A a;
  // The type is taken over unchecked. An unknown value does no harm to the copy; GetSubnet and
  // GetRange then both return nothing.
  a.AddressType = Get32(p);
  std::memcpy(a.Union.data(), p + 4, a.Union.size());
  return a;
}
}  // namespace

void NetworkLayerFilter::SetIPv4(const IPv4Filter& f) {
  // Selector 1 marks IPv4 and 2 marks IPv6; the getters rely on these values.
  Selector = 1;
  // Both families share this union. Clearing it first keeps bytes of an earlier, longer IPv6
  // filter out of the record.
  Union.fill(0);
  uint8_t* p = Union.data();
  Put32(p + lrec::kV4Valid, f.ValidFields);
  PutAddress(p + lrec::kV4Source, f.SourceAddress);
  PutAddress(p + lrec::kV4Dest, f.DestinationAddress);
  p[lrec::kV4Protocol] = f.Protocol;
}
void NetworkLayerFilter::SetIPv6(const IPv6Filter& f) {
  Selector = 2;
  Union.fill(0);
  uint8_t* p = Union.data();
  Put32(p + lrec::kV6Valid, f.ValidFields);
  PutAddress(p + lrec::kV6Source, f.SourceAddress);
  PutAddress(p + lrec::kV6Dest, f.DestinationAddress);
  p[lrec::kV6Protocol] = f.Protocol;
}
std::optional<IPv4Filter> NetworkLayerFilter::GetIPv4() const {
  // A filter of the other family, or one never set, gives nullopt and not a misread union.
  if (Selector != 1) return std::nullopt;
  const uint8_t* p = Union.data();
  IPv4Filter f;
  f.ValidFields = Get32(p + lrec::kV4Valid);
  f.SourceAddress = GetAddress<IPv4Address>(p + lrec::kV4Source);
  f.DestinationAddress = GetAddress<IPv4Address>(p + lrec::kV4Dest);
  f.Protocol = p[lrec::kV4Protocol];
  return f;
}
std::optional<IPv6Filter> NetworkLayerFilter::GetIPv6() const {
  if (Selector != 2) return std::nullopt;
  const uint8_t* p = Union.data();
  IPv6Filter f;
  f.ValidFields = Get32(p + lrec::kV6Valid);
  f.SourceAddress = GetAddress<IPv6Address>(p + lrec::kV6Source);
  f.DestinationAddress = GetAddress<IPv6Address>(p + lrec::kV6Dest);
  f.Protocol = p[lrec::kV6Protocol];
  return f;
}

void TransportLayerFilter::SetTCPUDP(const TCPUDPFilter& f) {
  // The transport selector has its own numbering: 1 for TCP and UDP, 2 for ICMP.
  Selector = 1;
  Union.fill(0);
  uint8_t* p = Union.data();
  Put32(p + lrec::kTuValid, f.ValidFields);
  // A port range is two 16-bit values, start then end: for 80 to 443, 80 goes to the field's
  // offset and 443 two bytes further.
  Put16(p + lrec::kTuSource, f.SourcePort.StartRange);
  Put16(p + lrec::kTuSource + 2, f.SourcePort.EndRange);
  Put16(p + lrec::kTuDest, f.DestinationPort.StartRange);
  Put16(p + lrec::kTuDest + 2, f.DestinationPort.EndRange);
  p[lrec::kTuFlags] = f.TCPFlags;
}
void TransportLayerFilter::SetICMP(const ICMPFilter& f) {
  Selector = 2;
  Union.fill(0);
  uint8_t* p = Union.data();
  Put32(p + lrec::kIcValid, f.ValidFields);
  // ICMP ranges use single bytes, so the end sits one byte after the start; type 8 alone is stored
  // as 8, 8.
  p[lrec::kIcType] = f.TypeRange.StartRange;
  p[lrec::kIcType + 1] = f.TypeRange.EndRange;
  p[lrec::kIcCode] = f.CodeRange.StartRange;
  p[lrec::kIcCode + 1] = f.CodeRange.EndRange;
}
std::optional<TCPUDPFilter> TransportLayerFilter::GetTCPUDP() const {
  if (Selector != 1) return std::nullopt;
  const uint8_t* p = Union.data();
  TCPUDPFilter f;
  f.ValidFields = Get32(p + lrec::kTuValid);
  f.SourcePort = {Get16(p + lrec::kTuSource), Get16(p + lrec::kTuSource + 2)};
  f.DestinationPort = {Get16(p + lrec::kTuDest), Get16(p + lrec::kTuDest + 2)};
  f.TCPFlags = p[lrec::kTuFlags];
  return f;
}
std::optional<ICMPFilter> TransportLayerFilter::GetICMP() const {
  if (Selector != 2) return std::nullopt;
  const uint8_t* p = Union.data();
  ICMPFilter f;
  f.ValidFields = Get32(p + lrec::kIcValid);
  f.TypeRange = {p[lrec::kIcType], p[lrec::kIcType + 1]};
  f.CodeRange = {p[lrec::kIcCode], p[lrec::kIcCode + 1]};
  return f;
}

// The fixed-extent span makes the caller supply a buffer of exactly one filter record.
void Encode(const StaticFilter& f, std::span<uint8_t, lrec::kStaticFilterSize> out) {
  lrec::StaticFilter r;
  r.Adapter = f.Adapter;
  r.DirectionFlags = f.DirectionFlags;
  r.FilterAction = f.FilterAction;
  r.ValidFields = f.ValidFields;
  r.LastReset = f.LastReset;
  r.PacketsIn = f.PacketsIn;
  r.BytesIn = f.BytesIn;
  r.PacketsOut = f.PacketsOut;
  r.BytesOut = f.BytesOut;
  r.DataLinkSelector = f.DataLinkFilter.Selector;
  // The Ethernet fields are copied whatever the selector says, so a decoded filter keeps them even
  // when they are not in use.
  r.EthValidFields = f.DataLinkFilter.Eth8023.ValidFields;
  r.EthSource = f.DataLinkFilter.Eth8023.SourceAddress;
  r.EthDestination = f.DataLinkFilter.Eth8023.DestinationAddress;
  r.EthProtocol = f.DataLinkFilter.Eth8023.Protocol;
  r.NetworkSelector = f.NetworkFilter.Selector;
  // The union is already in record layout from its setter and is copied whole; the same holds for
  // the transport union below.
  r.Network = f.NetworkFilter.Union;
  r.TransportSelector = f.TransportFilter.Selector;
  r.Transport = f.TransportFilter.Union;
  lrec::Encode(r, out);
}

bool Decode(std::span<const uint8_t> in, StaticFilter* f) {
  lrec::StaticFilter r;
  // Decoding goes into a local record first, so on failure *f keeps its old contents.
  if (!lrec::Decode(in, &r)) return false;
  f->Adapter = r.Adapter;
  f->DirectionFlags = r.DirectionFlags;
  f->FilterAction = r.FilterAction;
  f->ValidFields = r.ValidFields;
  f->LastReset = r.LastReset;
  f->PacketsIn = r.PacketsIn;
  f->BytesIn = r.BytesIn;
  f->PacketsOut = r.PacketsOut;
  f->BytesOut = r.BytesOut;
  f->DataLinkFilter.Selector = r.DataLinkSelector;
  // The braces fill the members by position, so this order must follow their declaration: valid
  // fields, source, destination, protocol.
  f->DataLinkFilter.Eth8023 = {r.EthValidFields, r.EthSource, r.EthDestination, r.EthProtocol};
  f->NetworkFilter.Selector = r.NetworkSelector;
  f->NetworkFilter.Union = r.Network;
  f->TransportFilter.Selector = r.TransportSelector;
  f->TransportFilter.Union = r.Transport;
  return true;
}

std::vector<uint8_t> Encode(const StaticFilterTable& t) {
  // TableSize alone fixes the length, and the vector starts zeroed. A count of 0 gives just the
  // header.
  std::vector<uint8_t> b(lrec::kSftFilters + lrec::kStaticFilterSize * size_t(t.TableSize));
  Put32(b.data() + lrec::kSftSize, t.TableSize);
  Put32(b.data() + lrec::kSftPadding, t.Padding);
  // Stops at the smaller of the two counts. With TableSize 3 and two filters the third slot stays
  // zero; with TableSize 1 and two filters the second is left out and nothing is written past the
  // end.
  for (size_t i = 0; i < t.TableSize && i < t.StaticFilters.size(); i++) {
    Encode(t.StaticFilters[i],
           std::span<uint8_t, lrec::kStaticFilterSize>(b.data() + lrec::kSftFilters + lrec::kStaticFilterSize * i,
                                                       lrec::kStaticFilterSize));
  }
  return b;
}

}  // namespace velkor::filterapi
