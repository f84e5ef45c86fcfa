// A system socket address: what the kernel gives and takes (IPv4, IPv6 or a
// Unix path), kept as sockaddr_storage.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"

namespace velkor::common::socket {

class Address {
 public:
  Address() = default;
  Address(const sockaddr* sa, socklen_t len);

  // A numeric IPv4 or IPv6 text (no brackets) and a port; an IPv6 text may
  // carry a %zone given as an interface index.
  static Result<Address> Parse(std::string_view ip, uint16_t port);
  static Address Loopback4(uint16_t port = 0);
  static Address Loopback6(uint16_t port = 0);

  bool Valid() const { return len_ > 0; }
  int Family() const { return storage_.ss_family; }
  bool IsIP() const { return Family() == AF_INET || Family() == AF_INET6; }
  uint16_t Port() const;
  Address WithPort(uint16_t port) const;
  // IPv4 (4 bytes) or IPv6 (16 bytes) address bytes; empty for other kinds.
  std::string_view IPBytes() const;
  uint32_t ScopeId() const;
  // An IPv4-mapped IPv6 address as plain IPv4, else unchanged.
  Address Unmapped() const;

  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* RawMutable() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t Len() const { return len_; }
  void SetLen(socklen_t len) { len_ = len; }
  static constexpr socklen_t Capacity() { return sizeof(sockaddr_storage); }

  // "1.2.3.4:80", "[::1]:80", a Unix path, or "" when empty.
  std::string String() const;

  bool operator==(const Address& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

}  // namespace velkor::common::socket
