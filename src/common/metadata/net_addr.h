// The platform's socket address records (IP, TCP, UDP, network prefix) and
// the conversions between them, Socksaddr and IP address values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/metadata/addr.h"

namespace velkor::common::metadata {

struct IPAddr {
  std::vector<uint8_t> IP;  // 4 or 16 bytes; empty for none
  std::string Zone;
  std::string_view Network() const { return "ip"; }
  std::string String() const;
};

struct TCPAddr {
  std::vector<uint8_t> IP;
  uint16_t Port = 0;
  std::string Zone;
  std::string_view Network() const { return "tcp"; }
  std::string String() const;
};

struct UDPAddr {
  std::vector<uint8_t> IP;
  uint16_t Port = 0;
  std::string Zone;
  std::string_view Network() const { return "udp"; }
  std::string String() const;
};

// A network prefix record: address bytes and a mask of 4 or 16 bytes.
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
  std::string_view Network() const { return "ip+net"; }
  std::string String() const;
};

// A system address of any kind; monostate is no address.
using NetAddr = std::variant<std::monostate, IPAddr, TCPAddr, UDPAddr, IPNet, Socksaddr>;

// IP, TCP and UDP records give their bytes (and port), the zone dropped; a
// Socksaddr gives its own address and port; anything else (absent, 0).
netip::AddrPort AddrPortFromNet(const NetAddr& addr);
// As AddrPortFromNet, and the bytes of a prefix record.
netip::Addr AddrFromNet(const NetAddr& addr);
// Only a prefix record gives a prefix: unmapped, without zone, the leading
// ones of a contiguous mask (0 for a non-contiguous one).
netip::Prefix PrefixFromNet(const NetAddr& addr);
Socksaddr SocksaddrFromNet(const NetAddr& addr);
// The text form of any record ("" for none).
std::string NetAddrString(const NetAddr& addr);
// "udp" + "4" for a listen on 0.0.0.0, so that it opens an IPv4-only socket.
std::string NetworkFromNetAddr(std::string_view network, netip::Addr addr);

}  // namespace velkor::common::metadata
