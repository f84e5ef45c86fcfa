// Option values written by name (domain strategy, networks, DNS query type,
// network strategy, interface type, DNS response code), the DNS record
// option and the UDP-over-stream option. Each reads and writes its JSON form
// through the JSON codec's hooks; reading errors are a lower-case phrase
// ending in ": " and the offending text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "constant/network.h"
#include "dns/message/message.h"

namespace velkor::option {

struct DomainStrategy {
  uint8_t value = 0;  // 0 as is, 1 prefer IPv4, 2 prefer IPv6, 3 IPv4 only, 4 IPv6 only
  // The written name ("" for 0); a value outside 0..4 stops the program.
  std::string String() const;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  auto operator<=>(const DomainStrategy&) const = default;
};

// Network names joined by line feeds; empty when none was given.
struct NetworkList {
  std::string value;
  Error UnmarshalJSON(std::string_view raw);
  // The stored text as a JSON string.
  Result<std::string> MarshalJSON() const;
  // "tcp" and "udp" when empty.
  std::vector<std::string> Build() const;
  bool operator==(const NetworkList&) const = default;
};

struct DNSQueryType {
  uint16_t value = 0;
  // The type's name, or its number in decimal.
  std::string String() const;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  auto operator<=>(const DNSQueryType&) const = default;
};

struct NetworkStrategy {
  constant::NetworkStrategy value;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const NetworkStrategy&) const = default;
};

struct InterfaceType {
  constant::InterfaceType value;
  constant::InterfaceType Build() const { return value; }
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const InterfaceType&) const = default;
};

struct DNSRCode {
  int value = 0;
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const DNSRCode&) const = default;
};
// The code, or 0 (NOERROR) when the option is absent.
int Build(const std::optional<DNSRCode>& code);

// One resource record, read from base64 wire form or from master-file text.
class DNSRecordOptions {
 public:
  DNSRecordOptions() = default;
  DNSRecordOptions(dns::message::RR record, bool from_base64)
      : record_(std::move(record)), from_base64_(from_base64) {}

  // The held record; none when no record was given.
  const std::optional<dns::message::RR>& Build() const { return record_; }
  bool FromBase64() const { return from_base64_; }

  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const DNSRecordOptions&) const = default;

 private:
  std::optional<dns::message::RR> record_;
  bool from_base64_ = false;
};

struct UDPOverTCPOptions {
  bool Enabled = false;
  uint8_t Version = 0;  // 0 not set; 2 the current protocol
  Error UnmarshalJSON(std::string_view raw);
  Result<std::string> MarshalJSON() const;
  bool operator==(const UDPOverTCPOptions&) const = default;
};

}  // namespace velkor::option
