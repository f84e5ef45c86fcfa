/*
 * Reads DHCPv4 messages from bytes and writes them back. Parse checks length and cookie, copies
 * the header by fixed offsets and passes the options field, then file and sname when overloaded,
 * to one reader that gathers them into a single list. Pack goes the other way from that list, and
 * a DISCOVER is built as a plain Message for it. The functions share no state, so what one needs
 * is in its arguments.
 */
#include "dns/transport/dhcp/dhcpv4.h"

#include <algorithm>
#include <cstdio>

#include "common/exceptions/exceptions.h"

namespace velkor::dns::transport::dhcp {

namespace exceptions = common::exceptions;

namespace {

constexpr std::array<uint8_t, 4> kCookie = {99, 130, 83, 99};
constexpr size_t kBOOTPSize = 300;

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

template <size_t N>
void Copy(std::array<uint8_t, N>& to, const uint8_t* from) {
  std::copy(from, from + N, to.begin());
}

// One options area into out, joining codes seen before. overload receives
// option 52's value when the area holds it.
Error ReadOptions(std::span<const uint8_t> area, const char* field, std::vector<Option>& out, uint8_t* overload) {
  size_t i = 0;
  while (i < area.size()) {
    uint8_t code = area[i++];
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) return {};
    if (i >= area.size()) return exceptions::New("dhcp: option ", int(code), " in ", field, ": missing length");
    size_t len = area[i++];
    // Compared with the bytes left, not as i + len; i is at most the area's size here, so the
    // subtraction cannot wrap. For 6, 8, 10, 0, 0, 1 four bytes are left and length 8 is refused.
    if (len > area.size() - i) {
      return exceptions::New("dhcp: option ", int(code), " in ", field, ": length ", len, " past the end");
    }
    auto value = area.subspan(i, len);
    i += len;
    // Consumed here and not put in out, so a packed copy does not claim that file or sname hold
    // options.
    if (code == kOptionOverload) {
      // Counts only in the options field itself.
      if (overload == nullptr) continue;
      if (len != 1 || value[0] < 1 || value[0] > 3) return exceptions::New("dhcp: bad option overload");
      *overload = value[0];
      continue;
    }
    // out is shared by all areas of a message, so parts join across fields too: four bytes of
    // option 6 in file and four in sname become one entry of eight, two addresses.
    auto same = std::find_if(out.begin(), out.end(), [&](const Option& o) { return o.code == code; });
    if (same == out.end()) {
      out.push_back({code, {value.begin(), value.end()}});
    } else {
      same->data.insert(same->data.end(), value.begin(), value.end());
    }
  }
  // No end mark: what was read stands.
  return {};
}

}  // namespace

const Option* Message::Find(uint8_t code) const {
  for (const auto& o : options) {
    if (o.code == code) return &o;
  }
  return nullptr;
}

std::optional<uint8_t> Message::Type() const {
  const Option* o = Find(kOptionMessageType);
  if (o == nullptr || o->data.size() != 1) return std::nullopt;
  return o->data[0];
}

std::vector<common::netip::Addr> Message::DomainNameServers() const {
  std::vector<common::netip::Addr> out;
  const Option* o = Find(kOptionDomainNameServer);
  if (o == nullptr) return out;
  // Ten bytes give addresses at 0 and 4; at 8 the group would end at 12, so the last two bytes are
  // dropped.
  for (size_t i = 0; i + 4 <= o->data.size(); i += 4) {
    out.push_back(common::netip::Addr::From4({o->data[i], o->data[i + 1], o->data[i + 2], o->data[i + 3]}));
  }
  return out;
}

std::vector<uint8_t> Message::Pack() const {
  std::vector<uint8_t> out;
  out.reserve(kBOOTPSize);
  out.insert(out.end(), {op, htype, hlen, hops});
  Put32(out, xid);
  out.insert(out.end(), {uint8_t(secs >> 8), uint8_t(secs), uint8_t(flags >> 8), uint8_t(flags)});
  for (const auto* a : {&ciaddr, &yiaddr, &siaddr, &giaddr}) out.insert(out.end(), a->begin(), a->end());
  out.insert(out.end(), chaddr.begin(), chaddr.end());
  out.insert(out.end(), sname.begin(), sname.end());
  out.insert(out.end(), file.begin(), file.end());
  out.insert(out.end(), kCookie.begin(), kCookie.end());
  for (const auto& o : options) {
    size_t at = 0;
    // Runs at least once, so an empty option still gets its code and a zero length. 300 bytes go
    // out as 255 and then 45.
    do {
      size_t n = std::min<size_t>(255, o.data.size() - at);
      out.push_back(o.code);
      out.push_back(uint8_t(n));
      out.insert(out.end(), o.data.begin() + at, o.data.begin() + at + n);
      at += n;
    } while (at < o.data.size());
  }
  out.push_back(kOptionEnd);
  // Pads up, never cuts: a plain DISCOVER is 240 + 10 bytes and gets 50 pads, while a longer
  // message keeps its size.
  if (out.size() < kBOOTPSize) out.resize(kBOOTPSize, kOptionPad);
  return out;
}

Result<Message> Parse(std::span<const uint8_t> data) {
  // Must come first: the cookie check and the copies below read fixed offsets up to byte 239
  // without looking at the size.
  if (data.size() < kMinMessageSize) return exceptions::New("dhcp: message too short: ", data.size(), " bytes");
  const uint8_t* p = data.data();
  if (!std::equal(kCookie.begin(), kCookie.end(), p + kHeaderSize)) return exceptions::New("dhcp: bad magic cookie");
  Message m;
  m.op = p[0];
  m.htype = p[1];
  m.hlen = p[2];
  m.hops = p[3];
  m.xid = Get32(p + 4);
  m.secs = uint16_t(p[8] << 8 | p[9]);
  m.flags = uint16_t(p[10] << 8 | p[11]);
  Copy(m.ciaddr, p + 12);
  Copy(m.yiaddr, p + 16);
  Copy(m.siaddr, p + 20);
  Copy(m.giaddr, p + 24);
  Copy(m.chaddr, p + 28);
  Copy(m.sname, p + 44);
  Copy(m.file, p + 108);
  uint8_t overload = 0;
  if (Error err = ReadOptions(data.subspan(kMinMessageSize), "options", m.options, &overload)) return err;
  // Bit 1 stands for file and bit 2 for sname, so 3 reads both. File goes first, which sets the
  // order in which split values join. Each field is zeroed once read, as its content now lives in
  // options.
  if (overload & 1) {
    if (Error err = ReadOptions(m.file, "file", m.options, nullptr)) return err;
    m.file.fill(0);
  }
  if (overload & 2) {
    if (Error err = ReadOptions(m.sname, "sname", m.options, nullptr)) return err;
    m.sname.fill(0);
  }
  return m;
}

Message NewDiscover(std::span<const uint8_t> hardware_address, uint32_t xid) {
  Message m;
  m.op = kOpRequest;
  m.htype = 1;
  // hlen takes the cut length, so it never claims more than chaddr holds.
  size_t n = std::min<size_t>(hardware_address.size(), m.chaddr.size());
  m.hlen = uint8_t(n);
  std::copy_n(hardware_address.begin(), n, m.chaddr.begin());
  m.xid = xid;
  m.flags = kFlagBroadcast;
  m.options = {
      {kOptionMessageType, {kTypeDiscover}},
      {kOptionParameterRequestList, {kOptionSubnetMask, kOptionRouter, kOptionDomainName, kOptionDomainNameServer}},
  };
  return m;
}

std::string MessageTypeName(std::optional<uint8_t> type) {
  static constexpr const char* kNames[] = {"DISCOVER", "OFFER", "REQUEST", "DECLINE",
                                           "ACK",      "NAK",   "RELEASE", "INFORM"};
  if (!type) return "NONE";
  // Relies on the type values running from 1 without gaps in the table's order: 2 picks kNames[1],
  // OFFER.
  if (*type >= kTypeDiscover && *type <= kTypeInform) return kNames[*type - 1];
  return "UNKNOWN (" + std::to_string(*type) + ")";
}

std::string TransactionIDText(uint32_t xid) {
  // Two characters, eight digits and the closing zero make 11.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", xid);
  return text;
}

}  // namespace velkor::dns::transport::dhcp
