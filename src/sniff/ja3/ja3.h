// The fingerprint of a TLS ClientHello, compared field by field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::sniff::ja3 {

struct ClientHello {
  uint16_t Version = 0;
  std::vector<uint16_t> CipherSuites;
  std::vector<uint16_t> Extensions;
  std::vector<uint16_t> EllipticCurves;        // supported groups (10)
  std::vector<uint8_t> EllipticCurvePF;        // point formats (11)
  std::vector<uint16_t> Versions;              // supported versions (43)
  std::vector<uint16_t> SignatureAlgorithms;   // (13)
  std::string ServerName;                      // (0)

  // The receiver is the reference; with ignore_extension_order the other's
  // extension types are sorted before comparing (the reference keeps its own sorted).
  bool Equals(const ClientHello& other, bool ignore_extension_order) const;
};

inline constexpr const char* kLengthErr = "length check %v failed";
inline constexpr const char* kVersionErr = "version check %v failed";

// A ClientHello that does not parse. Check numbers identify the failing
// length or version check.
class ParseError final : public common::exceptions::ErrorImpl {
 public:
  ParseError(std::string err_type, int check) : errType(std::move(err_type)), check(check) {}
  std::string Text() const override;
  std::string errType;
  int check = 0;
};

// Parses one TLS record that carries a ClientHello. Every length is checked
// before it is read: a list that does not fit its extension is refused.
Result<ClientHello> Compute(std::span<const uint8_t> payload);

}  // namespace velkor::sniff::ja3
