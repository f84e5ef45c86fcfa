// Numbers and mnemonic tables of the DNS: record types, classes, opcodes and
// response codes. The tables are fixed: option values and log texts are
// written with these names, so a name once shipped never changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::dns::message {

// Record types (the ones the codec understands beyond opaque data, and the
// meta types callers name).
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeANY = 255;

inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassHESIOD = 4;
inline constexpr uint16_t ClassNONE = 254;
inline constexpr uint16_t ClassANY = 255;

inline constexpr int OpcodeQuery = 0;

inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeNotImplemented = 4;
inline constexpr int RcodeRefused = 5;
inline constexpr int RcodeBadVers = 16;

// The 88 type names ("A", "NSAP-PTR", "Reserved" ...); empty when the number
// has none.
std::string_view TypeName(uint16_t type);
// Exact, case-sensitive lookup of a name of the table.
std::optional<uint16_t> TypeByName(std::string_view name);
// The name, or "TYPE" + number (the generic form of RFC 3597).
std::string TypeString(uint16_t type);

// The 20 response-code names ("NOERROR" ... "BADCOOKIE"); empty when none.
std::string_view RcodeName(int rcode);
// Exact lookup among the names; "NOTIMPL" is not one of them.
std::optional<int> RcodeByName(std::string_view name);

// "IN", "CH", "HS", "NONE", "ANY"; empty for others.
std::string_view ClassName(uint16_t cls);
// The name, or "CLASS" + number.
std::string ClassString(uint16_t cls);
std::optional<uint16_t> ClassByName(std::string_view name);

// Visits every entry of the type table in number order (for tests and
// completions).
template <class F>
void ForEachTypeName(F&& f);

namespace detail {
struct TypeEntry {
  uint16_t type;
  std::string_view name;
};
extern const TypeEntry kTypeTable[];
extern const size_t kTypeTableSize;
}  // namespace detail

template <class F>
void ForEachTypeName(F&& f) {
  for (size_t i = 0; i < detail::kTypeTableSize; i++) f(detail::kTypeTable[i].type, detail::kTypeTable[i].name);
}

}  // namespace velkor::dns::message
