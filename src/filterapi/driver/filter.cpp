/*
 * Converts between Filter, whose parts may be absent, and StaticFilter, the driver's record, where
 * ValidFields bits say which parts count. ToStaticFilter builds the record part by part (data
 * link, network, transport) and sets a bit for what it fills. FromStaticFilter goes the other way,
 * reads the optional parts only where their bits are set, and keeps the whole record beside the
 * result. IPNet::String gives networks one common text, and Filter::Equal compares networks by it,
 * so two spellings of the same IPv4 network count as equal.
 */
#include "filterapi/driver/filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velkor::filterapi::driver {

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is the 4
// bytes after them.
const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsMapped(const std::vector<uint8_t>& ip) {
  return ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0;
}
bool HasIPv4Form(const std::vector<uint8_t>& ip) { return ip.size() == 4 || IsMapped(ip); }

// Prefix length of a contiguous mask, or -1.
int PrefixLength(const std::vector<uint8_t>& m) {
  int n = 0;
  size_t i = 0;
  for (; i < m.size() && m[i] == 0xFF; i++) n += 8;
  if (i < m.size()) {
    uint8_t b = m[i];
    while (b & 0x80) n++, b <<= 1;
    if (b != 0) return -1;
    for (i++; i < m.size(); i++) {
      if (m[i] != 0) return -1;
    }
  }
  return n;
}
}  // namespace

std::string IPNet::String() const {
  std::vector<uint8_t> ip = IP, mask = Mask;
  if (IsMapped(ip)) ip.erase(ip.begin(), ip.begin() + 12);
  // The mask has to shrink with the address: a /104 over a mapped address loses its first 12 bytes
  // and becomes /8.
  if (ip.size() == 4 && mask.size() == 16) mask.erase(mask.begin(), mask.begin() + 12);
  char text[INET6_ADDRSTRLEN] = "?";
  if (ip.size() == 4) inet_ntop(AF_INET, ip.data(), text, sizeof text);
  else if (ip.size() == 16) inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  // A mask whose length differs from the address's has no prefix form either and is written in
  // hexadecimal.
  int prefix = mask.size() == ip.size() ? PrefixLength(mask) : -1;
  if (prefix >= 0) return std::string(text) + "/" + std::to_string(prefix);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (uint8_t b : mask) hex += digits[b >> 4], hex += digits[b & 15];
  return std::string(text) + "/" + hex;
}

// Static is not compared, so a filter read back from the driver can equal one built by hand, which
// has no record.
bool Filter::Equal(const Filter* o) const {
  if (o == this) return true;
  if (o == nullptr) return false;
  // String puts a "/" in its result, so "<nil>" cannot match a network that is present. For MAC
  // addresses, a missing one and an empty one count as the same.
  auto net = [](const std::optional<IPNet>& n) { return n ? n->String() : std::string("<nil>"); };
  auto mac = [](const std::optional<std::vector<uint8_t>>& m) { return m ? *m : std::vector<uint8_t>{}; };
  return AdapterHandle == o->AdapterHandle && mac(SourceMacAddress) == mac(o->SourceMacAddress) &&
         mac(DestinationMacAddress) == mac(o->DestinationMacAddress) && EthernetType == o->EthernetType &&
         net(SourceAddress) == net(o->SourceAddress) && net(DestinationAddress) == net(o->DestinationAddress) &&
         SourcePort == o->SourcePort && DestinationPort == o->DestinationPort && Protocol == o->Protocol &&
         Direction == o->Direction && Action == o->Action;
}

std::optional<IPv4Address> IPv4AddressFromIP(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask) {
  if (!HasIPv4Form(ip) || mask.size() < 4) return std::nullopt;
  IPv4Subnet s;
  // The IPv4 address is the last 4 bytes in both forms: offset 0 of 4 bytes, offset 12 of 16.
  std::memcpy(s.IP.data(), ip.data() + ip.size() - 4, 4);
  // A 16-byte mask belongs to the mapped form: its IPv4 part is the tail.
  std::memcpy(s.IPMask.data(), mask.data() + (mask.size() == 16 ? 12 : 0), 4);
  IPv4Address a;
  a.SetSubnet(s);
  return a;
}

std::optional<IPNet> IPv4AddressToIPNet(const IPv4Address& a) {
  if (auto s = a.GetSubnet()) {
    return IPNet{{s->IP.begin(), s->IP.end()}, {s->IPMask.begin(), s->IPMask.end()}};
  }
  if (auto r = a.GetRange()) return IPNet{{r->StartIP.begin(), r->StartIP.end()}, std::vector<uint8_t>(4, 0xFF)};
  return std::nullopt;
}

std::optional<IPv6Address> IPv6AddressFromIP(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask) {
  IPv6Subnet s;
  // A 4-byte address is stored in its mapped form. ToStaticFilter does not come here with one,
  // since it sends such addresses to the IPv4 branch.
  if (ip.size() == 4) {
    std::memcpy(s.IP.data(), kMapped, 12);
    std::memcpy(s.IP.data() + 12, ip.data(), 4);
  } else if (ip.size() == 16) {
    std::memcpy(s.IP.data(), ip.data(), 16);
  } else {
    return std::nullopt;
  }
  // At most 16 bytes are copied. Unlike the IPv4 conversion, this one does not refuse a short
  // mask; it fills the leading bytes only.
  std::memcpy(s.IPMask.data(), mask.data(), std::min<size_t>(mask.size(), 16));
  IPv6Address a;
  a.SetSubnet(s);
  return a;
}

std::optional<IPNet> IPv6AddressToIPNet(const IPv6Address& a) {
  if (auto s = a.GetSubnet()) {
    return IPNet{{s->IP.begin(), s->IP.end()}, {s->IPMask.begin(), s->IPMask.end()}};
  }
  if (auto r = a.GetRange()) {
    return IPNet{{r->StartIP.begin(), r->StartIP.end()}, std::vector<uint8_t>(16, 0xFF)};
  }
  return std::nullopt;
}

std::optional<StaticFilter> ToStaticFilter(const Filter& f) {
  StaticFilter s;
  s.Adapter = f.AdapterHandle;
  // The enum counts 0, 1, 2 while the driver takes flags that can be joined, so the value is
  // mapped: incoming becomes 2, outgoing 1, both 3. A direction outside the enum leaves no flag
  // set.
  s.DirectionFlags = f.Direction == DirectionIncoming   ? kPacketFlagOnReceive
                     : f.Direction == DirectionOutgoing ? kPacketFlagOnSend
                     : f.Direction == DirectionBoth     ? kPacketFlagOnSend | kPacketFlagOnReceive
                                                        : 0;
  // The driver's actions start at 1: pass goes from 0 to 1, drop from 1 to 2, and 4 becomes 5. A
  // value above 4 is stored as 0.
  s.FilterAction = f.Action <= 4 ? f.Action + 1 : 0;

  if (f.SourceMacAddress || f.DestinationMacAddress || f.EthernetType != 0) {
    s.ValidFields |= kFilterDataLink;
    // FromStaticFilter reads the Ethernet fields back only under this selector value.
    s.DataLinkFilter.Selector = 1;
    Eth8023Filter& e = s.DataLinkFilter.Eth8023;
    if (f.SourceMacAddress) {
      e.ValidFields |= 1;
      // A MAC address is 6 bytes; a longer vector is cut there, and a shorter one fills only the
      // front.
      std::memcpy(e.SourceAddress.data(), f.SourceMacAddress->data(), std::min<size_t>(6, f.SourceMacAddress->size()));
    }
    if (f.DestinationMacAddress) {
      e.ValidFields |= 2;
      std::memcpy(e.DestinationAddress.data(), f.DestinationMacAddress->data(),
                  std::min<size_t>(6, f.DestinationMacAddress->size()));
    }
    if (f.EthernetType != 0) {
      e.ValidFields |= 4;
      e.Protocol = f.EthernetType;
    }
  }

  if (f.SourceAddress || f.DestinationAddress || f.Protocol != 0) {
    s.ValidFields |= kFilterNetwork;
    if (f.SourceAddress && f.DestinationAddress &&
        HasIPv4Form(f.SourceAddress->IP) != HasIPv4Form(f.DestinationAddress->IP)) {
      return std::nullopt;  // one sub-filter cannot hold both families
    }
    // The family comes from whichever address is set. An address of an odd length, say 5 bytes,
    // does not count as IPv4 and is then refused by IPv6AddressFromIP.
    const IPNet* lead = f.SourceAddress ? &*f.SourceAddress : f.DestinationAddress ? &*f.DestinationAddress : nullptr;
    // A protocol alone is recorded in the IPv4 sub-filter.
    bool v4 = lead == nullptr || HasIPv4Form(lead->IP);
    if (v4) {
      IPv4Filter n;
      if (f.SourceAddress) {
        // This fails for a mask shorter than 4 bytes, and the whole filter is refused with it, so
        // a rule is not widened by a lost address.
        auto a = IPv4AddressFromIP(f.SourceAddress->IP, f.SourceAddress->Mask);
        if (!a) return std::nullopt;
        n.SourceAddress = *a;
        n.ValidFields |= 1;
      }
      if (f.DestinationAddress) {
        auto a = IPv4AddressFromIP(f.DestinationAddress->IP, f.DestinationAddress->Mask);
        if (!a) return std::nullopt;
        n.DestinationAddress = *a;
        n.ValidFields |= 2;
      }
      // Protocol 0 means that none is asked for, so its bit stays clear.
      if (f.Protocol != 0) {
        n.Protocol = f.Protocol;
        n.ValidFields |= 4;
      }
      s.NetworkFilter.SetIPv4(n);
    } else {
      IPv6Filter n;
      if (f.SourceAddress) {
        auto a = IPv6AddressFromIP(f.SourceAddress->IP, f.SourceAddress->Mask);
        if (!a) return std::nullopt;
        n.SourceAddress = *a;
        n.ValidFields |= 1;
      }
      if (f.DestinationAddress) {
        auto a = IPv6AddressFromIP(f.DestinationAddress->IP, f.DestinationAddress->Mask);
        if (!a) return std::nullopt;
        n.DestinationAddress = *a;
        n.ValidFields |= 2;
      }
      if (f.Protocol != 0) {
        n.Protocol = f.Protocol;
        n.ValidFields |= 4;
      }
      s.NetworkFilter.SetIPv6(n);
    }
  }

  // A pair is a port range from first to last: {53, 53} is port 53 alone, and {0, 0} stands for no
  // condition on the port.
  if (f.SourcePort != std::pair<uint16_t, uint16_t>{0, 0} || f.DestinationPort != std::pair<uint16_t, uint16_t>{0, 0}) {
    s.ValidFields |= kFilterTransport;
    TCPUDPFilter t;
    if (f.SourcePort != std::pair<uint16_t, uint16_t>{0, 0}) {
      t.ValidFields |= 1;
      t.SourcePort = {f.SourcePort.first, f.SourcePort.second};
    }
    if (f.DestinationPort != std::pair<uint16_t, uint16_t>{0, 0}) {
      t.ValidFields |= 2;
      t.DestinationPort = {f.DestinationPort.first, f.DestinationPort.second};
    }
    s.TransportFilter.SetTCPUDP(t);
  }
  return s;
}

Filter FromStaticFilter(const StaticFilter& s) {
  Filter f;
  f.AdapterHandle = s.Adapter;
  bool out = s.DirectionFlags & kPacketFlagOnSend, in = s.DirectionFlags & kPacketFlagOnReceive;
  // A record with neither flag reads as incoming.
  f.Direction = out && in ? DirectionBoth : out ? DirectionOutgoing : DirectionIncoming;
  // Undoes the shift by one: 1 to 5 become 0 to 4, and a value outside that range reads as 0.
  f.Action = s.FilterAction >= 1 && s.FilterAction <= 5 ? s.FilterAction - 1 : 0;
  if ((s.ValidFields & kFilterDataLink) && s.DataLinkFilter.Selector == 1) {
    const Eth8023Filter& e = s.DataLinkFilter.Eth8023;
    if (e.ValidFields & 1) f.SourceMacAddress = std::vector<uint8_t>(e.SourceAddress.begin(), e.SourceAddress.end());
    if (e.ValidFields & 2) {
      f.DestinationMacAddress = std::vector<uint8_t>(e.DestinationAddress.begin(), e.DestinationAddress.end());
    }
    if (e.ValidFields & 4) f.EthernetType = e.Protocol;
  }
  if (s.ValidFields & kFilterNetwork) {
    if (auto n = s.NetworkFilter.GetIPv4()) {
      if (n->ValidFields & 1) f.SourceAddress = IPv4AddressToIPNet(n->SourceAddress);
      if (n->ValidFields & 2) f.DestinationAddress = IPv4AddressToIPNet(n->DestinationAddress);
      if (n->ValidFields & 4) f.Protocol = n->Protocol;
    } else if (auto n6 = s.NetworkFilter.GetIPv6()) {
      if (n6->ValidFields & 1) f.SourceAddress = IPv6AddressToIPNet(n6->SourceAddress);
      if (n6->ValidFields & 2) f.DestinationAddress = IPv6AddressToIPNet(n6->DestinationAddress);
      if (n6->ValidFields & 4) f.Protocol = n6->Protocol;
    }
  }
  if (s.ValidFields & kFilterTransport) {
    // Filter has no place for ICMP ranges: with such a part the ports stay {0, 0}.
    if (auto t = s.TransportFilter.GetTCPUDP()) {
      if (t->ValidFields & 1) f.SourcePort = {t->SourcePort.StartRange, t->SourcePort.EndRange};
      if (t->ValidFields & 2) f.DestinationPort = {t->DestinationPort.StartRange, t->DestinationPort.EndRange};
    }
  }
  // Keeps what the fields above cannot hold, such as the end of an address range. ToStaticFilter
  // does not look at it and builds a new record from the fields.
  f.Static = s;
  return f;
}

}  // namespace velkor::filterapi::driver
