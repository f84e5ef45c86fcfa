// DHCPv4 messages as the DHCP transport sends and reads them: the fixed
// BOOTP header, the magic cookie and the options that follow it (the
// overloaded file and sname fields included; a code split over several
// entries is joined again). Only what a client asking for DNS servers needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"

namespace velkor::dns::transport::dhcp {

inline constexpr uint8_t kOpRequest = 1;
inline constexpr uint8_t kOpReply = 2;
inline constexpr uint16_t kFlagBroadcast = 0x8000;

inline constexpr uint8_t kOptionPad = 0;
inline constexpr uint8_t kOptionSubnetMask = 1;
inline constexpr uint8_t kOptionRouter = 3;
inline constexpr uint8_t kOptionDomainNameServer = 6;
inline constexpr uint8_t kOptionDomainName = 15;
inline constexpr uint8_t kOptionOverload = 52;
inline constexpr uint8_t kOptionMessageType = 53;
inline constexpr uint8_t kOptionParameterRequestList = 55;
inline constexpr uint8_t kOptionEnd = 255;

inline constexpr uint8_t kTypeDiscover = 1;
inline constexpr uint8_t kTypeOffer = 2;
inline constexpr uint8_t kTypeRequest = 3;
inline constexpr uint8_t kTypeDecline = 4;
inline constexpr uint8_t kTypeAck = 5;
inline constexpr uint8_t kTypeNak = 6;
inline constexpr uint8_t kTypeRelease = 7;
inline constexpr uint8_t kTypeInform = 8;

// The fixed header (236 bytes) and the cookie before the options.
inline constexpr size_t kHeaderSize = 236;
inline constexpr size_t kMinMessageSize = kHeaderSize + 4;

struct Option {
  uint8_t code = 0;
  std::vector<uint8_t> data;
  bool operator==(const Option&) const = default;
};

struct Message {
  uint8_t op = kOpRequest;
  uint8_t htype = 1;  // Ethernet
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  std::array<uint8_t, 4> ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  std::array<uint8_t, 16> chaddr{};
  std::array<uint8_t, 64> sname{};
  std::array<uint8_t, 128> file{};
  // In the order first seen; every code once.
  std::vector<Option> options;

  const Option* Find(uint8_t code) const;
  // Option 53 when it holds one byte.
  std::optional<uint8_t> Type() const;
  // The addresses of option 6, whole four-byte groups only.
  std::vector<common::netip::Addr> DomainNameServers() const;

  // Header, cookie, options, end mark, padded to the 300 bytes of a BOOTP
  // message. An option longer than 255 bytes is split over several entries.
  std::vector<uint8_t> Pack() const;
};

// Fails on a message shorter than header and cookie, a wrong cookie, an
// option running past its field or an overload value other than 1 to 3.
Result<Message> Parse(std::span<const uint8_t> data);

// A client's DISCOVER for the hardware address (at most 16 bytes kept):
// broadcast flag set, parameter request list 1, 3, 15, 6.
Message NewDiscover(std::span<const uint8_t> hardware_address, uint32_t xid);

// "DISCOVER", "OFFER", ... ; "UNKNOWN (n)" for other values, "NONE" without a type.
std::string MessageTypeName(std::optional<uint8_t> type);
// "0x" and eight hex digits.
std::string TransactionIDText(uint32_t xid);

}  // namespace velkor::dns::transport::dhcp
