// The mnemonic tables. Type names follow the registry as the option values
// and the query log know them; the numbers are in ascending order so that a
// lookup by number is a binary search.
#include <algorithm>
#include <charconv>

#include "dns/message/types.h"

namespace velkor::dns::message {

namespace detail {
// Translates record types, response codes and classes between numbers and mnemonics. The type
// table is searched by halves for a number and scanned for a name, while the two small tables are
// scanned both ways. TypeString and ClassString build on the plain lookups and fall back to a
// generic form, so they always give some text. A new type must go in at its place in number order,
// or the binary search may miss it and others.
const TypeEntry kTypeTable[] = {
    {0, "None"},
    {1, "A"},
    {2, "NS"},
    {3, "MD"},
    {4, "MF"},
    {5, "CNAME"},
    {6, "SOA"},
    {7, "MB"},
    {8, "MG"},
    {9, "MR"},
    {10, "NULL"},
    {12, "PTR"},
    {13, "HINFO"},
    {14, "MINFO"},
    {15, "MX"},
    {16, "TXT"},
    {17, "RP"},
    {18, "AFSDB"},
    {19, "X25"},
    {20, "ISDN"},
    {21, "RT"},
    {23, "NSAP-PTR"},
    {24, "SIG"},
    {25, "KEY"},
    {26, "PX"},
    {27, "GPOS"},
    {28, "AAAA"},
    {29, "LOC"},
    {30, "NXT"},
    {31, "EID"},
    {32, "NIMLOC"},
    {33, "SRV"},
    {34, "ATMA"},
    {35, "NAPTR"},
    {36, "KX"},
    {37, "CERT"},
    {39, "DNAME"},
    {41, "OPT"},
    {42, "APL"},
    {43, "DS"},
    {44, "SSHFP"},
    {45, "IPSECKEY"},
    {46, "RRSIG"},
    {47, "NSEC"},
    {48, "DNSKEY"},
    {49, "DHCID"},
    {50, "NSEC3"},
    {51, "NSEC3PARAM"},
    {52, "TLSA"},
    {53, "SMIMEA"},
    {55, "HIP"},
    {56, "NINFO"},
    {57, "RKEY"},
    {58, "TALINK"},
    {59, "CDS"},
    {60, "CDNSKEY"},
    {61, "OPENPGPKEY"},
    {62, "CSYNC"},
    {63, "ZONEMD"},
    {64, "SVCB"},
    {65, "HTTPS"},
    {99, "SPF"},
    {100, "UINFO"},
    {101, "UID"},
    {102, "GID"},
    {103, "UNSPEC"},
    {104, "NID"},
    {105, "L32"},
    {106, "L64"},
    {107, "LP"},
    {108, "EUI48"},
    {109, "EUI64"},
    {128, "NXNAME"},
    {249, "TKEY"},
    {250, "TSIG"},
    {251, "IXFR"},
    {252, "AXFR"},
    {253, "MAILB"},
    {254, "MAILA"},
    {255, "ANY"},
    {256, "URI"},
    {257, "CAA"},
    {258, "AVC"},
    {260, "AMTRELAY"},
    {261, "RESINFO"},
    {32768, "TA"},
    {32769, "DLV"},
    {65535, "Reserved"},
};
// Counted here because types.h declares the array without a bound, so sizeof cannot be used on it
// elsewhere.
const size_t kTypeTableSize = sizeof(kTypeTable) / sizeof(kTypeTable[0]);
}  // namespace detail

namespace {

struct RcodeEntry {
  int rcode;
  std::string_view name;
};
// Codes 12 to 15 have no entry. Number 16 reads as BADSIG, so RcodeName(RcodeBadVers) gives that
// name too.
const RcodeEntry kRcodeTable[] = {
    {0, "NOERROR"},
    {1, "FORMERR"},
    {2, "SERVFAIL"},
    {3, "NXDOMAIN"},
    {4, "NOTIMP"},
    {5, "REFUSED"},
    {6, "YXDOMAIN"},
    {7, "YXRRSET"},
    {8, "NXRRSET"},
    {9, "NOTAUTH"},
    {10, "NOTZONE"},
    {11, "DSOTYPENI"},
    {16, "BADSIG"},
    {17, "BADKEY"},
    {18, "BADTIME"},
    {19, "BADMODE"},
    {20, "BADNAME"},
    {21, "BADALG"},
    {22, "BADTRUNC"},
    {23, "BADCOOKIE"},
};

struct ClassEntry {
  uint16_t cls;
  std::string_view name;
};
const ClassEntry kClassTable[] = {
    {ClassINET, "IN"}, {ClassCHAOS, "CH"}, {ClassHESIOD, "HS"}, {ClassNONE, "NONE"}, {ClassANY, "ANY"},
};

}  // namespace

// An empty result means no name. The views point at string literals and stay valid for the whole
// run.
std::string_view TypeName(uint16_t type) {
  const auto* begin = detail::kTypeTable;
  const auto* end = begin + detail::kTypeTableSize;
  // Finds the first entry not below the number, which need not be a match: 11 lands on 12, PTR.
  // Hence the equality test that follows.
  const auto* it = std::lower_bound(begin, end, type, [](const detail::TypeEntry& e, uint16_t t) { return e.type < t; });
  if (it != end && it->type == type) return it->name;
  return {};
}

// The table is not sorted by name, so this walks it. Generic forms such as "TYPE11" are not
// understood here.
std::optional<uint16_t> TypeByName(std::string_view name) {
  for (size_t i = 0; i < detail::kTypeTableSize; i++) {
    if (detail::kTypeTable[i].name == name) return detail::kTypeTable[i].type;
  }
  return std::nullopt;
}

std::string TypeString(uint16_t type) {
  std::string_view name = TypeName(type);
  // Empty can stand for "not found" because no table entry has an empty name. Type 11 becomes
  // "TYPE11".
  if (!name.empty()) return std::string(name);
  return "TYPE" + std::to_string(type);
}

std::string_view RcodeName(int rcode) {
  for (const auto& e : kRcodeTable) {
    if (e.rcode == rcode) return e.name;
  }
  return {};
}

// The result is optional because 0 is a real code, NOERROR, and could not mark a miss.
std::optional<int> RcodeByName(std::string_view name) {
  for (const auto& e : kRcodeTable) {
    if (e.name == name) return e.rcode;
  }
  return std::nullopt;
}

std::string_view ClassName(uint16_t cls) {
  for (const auto& e : kClassTable) {
    if (e.cls == cls) return e.name;
  }
  return {};
}

// Class 1 gives "IN", class 2 has no entry and gives "CLASS2".
std::string ClassString(uint16_t cls) {
  std::string_view name = ClassName(cls);
  if (!name.empty()) return std::string(name);
  return "CLASS" + std::to_string(cls);
}

// Takes the mnemonics only, so the "CLASS2" form written by ClassString is not read back here.
std::optional<uint16_t> ClassByName(std::string_view name) {
  for (const auto& e : kClassTable) {
    if (e.name == name) return e.cls;
  }
  return std::nullopt;
}

}  // namespace velkor::dns::message
