// DNS messages and resource records: values, wire form (RFC 1035 with
// compression, EDNS of RFC 6891, SVCB/HTTPS of RFC 9460, opaque data of
// RFC 3597) and presentation form.
//
// Names are kept in presentation form: fully qualified, letter case as
// received, with "\." and "\DDD" escapes for bytes that are not plain label
// text. Messages and records are plain values: copying one is a deep copy.
// Unpacking reads nothing outside the given bytes, follows only pointers to
// earlier bytes (so a pointer loop cannot exist) and fails with a clear error
// on anything malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "dns/message/types.h"

namespace velkor::dns::message {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMinMsgSize = 512;   // the UDP size without EDNS
inline constexpr size_t kMaxMsgSize = 65535;

struct RRHeader {
  std::string Name;
  uint16_t Rrtype = 0;
  uint16_t Class = 0;
  uint32_t Ttl = 0;
  uint16_t Rdlength = 0;  // set by unpacking; packing computes its own

  // Rdlength is a wire detail: a record read from text equals the same
  // record read from the wire.
  bool operator==(const RRHeader& o) const {
    return Name == o.Name && Rrtype == o.Rrtype && Class == o.Class && Ttl == o.Ttl;
  }
  // Owner, TTL, class and type, each followed by a tab.
  std::string String() const;
};

struct A {
  common::netip::Addr Addr;  // IPv4
  bool operator==(const A&) const = default;
};
struct AAAA {
  common::netip::Addr Addr;  // IPv6 (mapped addresses stay mapped)
  bool operator==(const AAAA&) const = default;
};
struct CNAME {
  std::string Target;
  bool operator==(const CNAME&) const = default;
};
struct NS {
  std::string Ns;
  bool operator==(const NS&) const = default;
};
struct PTR {
  std::string Ptr;
  bool operator==(const PTR&) const = default;
};
struct MX {
  uint16_t Preference = 0;
  std::string Mx;
  bool operator==(const MX&) const = default;
};
struct TXT {
  std::vector<std::string> Txt;  // raw bytes of each character-string
  bool operator==(const TXT&) const = default;
};
struct SOA {
  std::string Ns;
  std::string Mbox;
  uint32_t Serial = 0;
  uint32_t Refresh = 0;
  uint32_t Retry = 0;
  uint32_t Expire = 0;
  uint32_t Minttl = 0;
  bool operator==(const SOA&) const = default;
};
struct SRV {
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  uint16_t Port = 0;
  std::string Target;
  bool operator==(const SRV&) const = default;
};

// EDNS options: the client subnet option (code 8) is decoded, every other
// option is kept as its code and bytes.
inline constexpr uint16_t EDNS0SubnetCode = 8;
struct EDNS0Subnet {
  uint16_t Family = 0;  // 1 IPv4, 2 IPv6
  uint8_t SourceNetmask = 0;
  uint8_t SourceScope = 0;
  common::netip::Addr Address;  // bits past SourceNetmask go out as zero
  bool operator==(const EDNS0Subnet&) const = default;
};
struct EDNS0Local {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
  bool operator==(const EDNS0Local&) const = default;
};
using EDNS0 = std::variant<EDNS0Subnet, EDNS0Local>;
uint16_t OptionCode(const EDNS0& option);

// The OPT pseudo-record's data; its UDP size, extended rcode, version and
// flags live in the record header (see the Opt* helpers below).
struct OPT {
  std::vector<EDNS0> Option;
  bool operator==(const OPT&) const = default;
};

// SVCB and HTTPS service parameters, kept as key and wire value. The
// constructors build well-formed values; unpacking checks the values of the
// keys it knows.
enum SVCBKey : uint16_t {
  SVCBMandatory = 0,
  SVCBAlpn = 1,
  SVCBNoDefaultAlpn = 2,
  SVCBPort = 3,
  SVCBIPv4Hint = 4,
  SVCBECHConfig = 5,
  SVCBIPv6Hint = 6,
  SVCBDoHPath = 7,
};
struct SVCBKeyValue {
  uint16_t Key = 0;
  std::vector<uint8_t> Value;

  static SVCBKeyValue Mandatory(const std::vector<uint16_t>& keys);
  static SVCBKeyValue Alpn(const std::vector<std::string>& ids);
  static SVCBKeyValue NoDefaultAlpn();
  static SVCBKeyValue Port(uint16_t port);
  static SVCBKeyValue Hint(const std::vector<common::netip::Addr>& addrs);  // ipv4hint or ipv6hint by family
  static SVCBKeyValue ECHConfig(std::vector<uint8_t> config);

  // The addresses of an ipv4hint or ipv6hint value (empty for other keys).
  std::vector<common::netip::Addr> Addresses() const;
  // "key=value" or the bare key, as in the record's text form.
  std::string String() const;
  // The text after "key=" ("1.2.3.4,5.6.7.8", "h2,h3", "443").
  std::string ValueString() const;
  bool operator==(const SVCBKeyValue&) const = default;
};
// SVCB and HTTPS share one data form; the header's type tells them apart.
struct SVCB {
  uint16_t Priority = 0;
  std::string Target;
  std::vector<SVCBKeyValue> Value;
  bool operator==(const SVCB&) const = default;
};

// Any other type: the data bytes as they are (RFC 3597).
struct RFC3597 {
  std::vector<uint8_t> Rdata;
  bool operator==(const RFC3597&) const = default;
};

using RData = std::variant<RFC3597, A, AAAA, CNAME, NS, PTR, MX, TXT, SOA, SRV, OPT, SVCB>;

struct RR {
  RRHeader Hdr;
  RData Data;

  bool operator==(const RR&) const = default;

  // The presentation form: Hdr.String() then the data.
  std::string String() const;
  // The data alone in presentation form.
  std::string DataString() const;
  // Wire length without compression.
  size_t Len() const;
  // Typed access; null when the data is of another form.
  template <class T>
  T* As() {
    return std::get_if<T>(&Data);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&Data);
  }
};

// Builds a record with the data form its type calls for.
RR NewA(std::string name, uint32_t ttl, common::netip::Addr addr);
RR NewAAAA(std::string name, uint32_t ttl, common::netip::Addr addr);
RR NewCNAME(std::string name, uint32_t ttl, std::string target);

// The OPT record's header fields.
RR NewOPT(uint16_t udp_size, bool do_bit);
uint16_t OptUDPSize(const RR& opt);
uint8_t OptExtendedRcode(const RR& opt);  // the upper 8 bits of the rcode
uint8_t OptVersion(const RR& opt);
bool OptDo(const RR& opt);
void OptSetUDPSize(RR& opt, uint16_t size);
void OptSetVersion(RR& opt, uint8_t version);
void OptSetDo(RR& opt, bool on);

struct Question {
  std::string Name;
  uint16_t Qtype = 0;
  uint16_t Qclass = 0;

  bool operator==(const Question&) const = default;
  // ";" then name, class and type separated by tabs.
  std::string String() const;
};

struct MsgHdr {
  uint16_t Id = 0;
  bool Response = false;
  int Opcode = 0;  // 4 bits
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  // 12 bits: the low 4 in the header, the upper 8 in the OPT record.
  int Rcode = 0;

  bool operator==(const MsgHdr&) const = default;
};

class Msg {
 public:
  MsgHdr Hdr;
  // Pack with name compression. Unpacking sets it when the message used any.
  bool Compress = false;
  // With Compress, also compress the names inside CNAME, NS, PTR, MX and SOA
  // data. Servers differ here (dnsmasq never does, unbound does), so
  // unpacking sets it only when the message did; packing an unpacked
  // message then gives back the server's bytes.
  bool CompressData = true;
  std::vector<message::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Ns;
  std::vector<RR> Extra;

  bool operator==(const Msg&) const = default;

  // The wire form. Fails on names that are not fully qualified or too long,
  // data that does not match its type, an rcode above 15 without an OPT
  // record, or a message above 65,535 bytes.
  Result<std::vector<uint8_t>> Pack() const;
  // Packs into dst and returns the length; ErrShortBuffer when it does not fit.
  Result<size_t> PackTo(Bytes dst) const;
  // Packs into a pooled buffer whose content starts after `headroom` bytes.
  Result<common::buf::BufferPtr> PackBuffer(size_t headroom = 0) const;
  // The packed length (0 when the message cannot be packed).
  size_t Len() const;

  // Replaces the content with the message in data.
  Error Unpack(ConstBytes data);

  Msg Copy() const { return *this; }

  // Fits the packed form into `size` bytes: turns compression on if that is
  // needed, then keeps records in order (answer, authority, additional; the
  // OPT record always) up to the first that does not fit, and sets
  // Truncated when it dropped any.
  void Truncate(size_t size);

  // The first OPT record of the additional section, or null.
  const RR* IsEdns0() const;
  RR* IsEdns0();
  // Sets or replaces the OPT record (UDP size and DO flag).
  Msg& SetEdns0(uint16_t udp_size, bool do_bit);

  // A query: a fresh question of the given name (made fully qualified) and
  // type, class IN, recursion desired.
  Msg& SetQuestion(std::string_view name, uint16_t qtype);
  // A reply to request: its ID, opcode, RD and CD flags and question.
  Msg& SetReply(const Msg& request);
  Msg& SetRcode(const Msg& request, int rcode);

  // Every record of answer, authority and additional sections, in order.
  template <class F>
  void ForEachRR(F&& f) const {
    for (const auto& rr : Answer) f(rr);
    for (const auto& rr : Ns) f(rr);
    for (const auto& rr : Extra) f(rr);
  }
};

// "dns: short read": data shorter than a message header, for callers that
// check a length before unpacking.
const Error& ErrShortRead();

// One message from data (see Msg::Unpack).
Result<Msg> Unpack(ConstBytes data);

// One record in wire form starting at data[0]; bytes after it are not read.
Result<RR> UnpackRR(ConstBytes data);
// Writes one record without compression; returns its length.
Result<size_t> PackRR(const RR& rr, Bytes dst);

// Names.
bool IsFqdn(std::string_view name);  // ends in an unescaped dot
std::string Fqdn(std::string_view name);
// ASCII letters lowered and the final dot added.
std::string CanonicalName(std::string_view name);
// Checks a presentation name and returns its wire length.
Result<size_t> NameWireLen(std::string_view name);

// Master-file (zone) text: records read with a given origin and default
// TTL, one at a time. Only the given text is read: $INCLUDE is refused.
// $ORIGIN and $TTL are honoured, parentheses join lines, ';' starts a
// comment, "@" is the origin, relative names get the origin appended.
struct ZoneOptions {
  std::string Origin = ".";
  uint32_t DefaultTtl = 3600;
};
class ZoneParser {
 public:
  explicit ZoneParser(std::string_view text, ZoneOptions options = {});
  ~ZoneParser();
  ZoneParser(const ZoneParser&) = delete;
  ZoneParser& operator=(const ZoneParser&) = delete;

  // The next record; nullopt at the end of the text; an error names the line.
  Result<std::optional<RR>> Next();

  struct State;  // the reader's position and directives (zone.cpp)

 private:
  State* s_;
};
// The first record of the text (root origin, TTL 3600 unless given); none
// when the text holds no record. The text after the first record is not read.
Result<std::optional<RR>> NewRR(std::string_view text);

}  // namespace velkor::dns::message
