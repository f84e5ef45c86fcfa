#include "common/socket/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <charconv>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::common::socket {

Address::Address(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr || len == 0) return;
  if (len > sizeof storage_) len = sizeof storage_;
  std::memcpy(&storage_, sa, len);
  len_ = len;
}

Result<Address> Address::Parse(std::string_view ip, uint16_t port) {
  std::string text(ip);
  Address a;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct + 1);
    text.resize(pct);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  if (zone.empty() && inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len_ = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (!zone.empty()) {
      uint32_t index = 0;
      auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || end != zone.data() + zone.size()) index = if_nametoindex(zone.c_str());
      if (index == 0) return exceptions::New("unknown zone: ", zone);
      v6->sin6_scope_id = index;
    }
    a.len_ = sizeof(sockaddr_in6);
    return a;
  }
  return exceptions::New("invalid IP address: ", std::string(ip));
}

Address Address::Loopback4(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

Address Address::Loopback6(uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  return Address(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

uint16_t Address::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

Address Address::WithPort(uint16_t port) const {
  Address a = *this;
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in*>(&a.storage_)->sin_port = htons(port);
  if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage_)->sin6_port = htons(port);
  return a;
}

std::string_view Address::IPBytes() const {
  if (Family() == AF_INET) {
    const auto* p = &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr;
    return {reinterpret_cast<const char*>(p), 4};
  }
  if (Family() == AF_INET6) {
    const auto* p = &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    return {reinterpret_cast<const char*>(p), 16};
  }
  return {};
}

uint32_t Address::ScopeId() const {
  if (Family() != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
}

Address Address::Unmapped() const {
  if (Family() != AF_INET6) return *this;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return *this;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6->sin6_port;
  std::memcpy(&v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
  return Address(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
}

std::string Address::String() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(Port());
  }
  if (Family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    std::string host(buf);
    if (v6->sin6_scope_id != 0) host += "%" + std::to_string(v6->sin6_scope_id);
    return "[" + host + "]:" + std::to_string(Port());
  }
  if (Family() == AF_UNIX && len_ > offsetof(sockaddr_un, sun_path)) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&storage_);
    size_t n = len_ - offsetof(sockaddr_un, sun_path);
    std::string path(un->sun_path, strnlen(un->sun_path, n));
    return path;
  }
  return "";
}

bool Address::operator==(const Address& other) const {
  if (Family() != other.Family()) return false;
  if (!IsIP()) return len_ == other.len_ && std::memcmp(&storage_, &other.storage_, len_) == 0;
  return Port() == other.Port() && IPBytes() == other.IPBytes() && ScopeId() == other.ScopeId();
}

}  // namespace velkor::common::socket
