/*
 * Turns lookups, service answers and probe measurements into what the dedicated-IP tunnel needs:
 * the server's address, the exit's location, the relay to echo to and the status to show. A server
 * name goes through the DoH lookups in order and then the system's, and the first source with a
 * public address wins. For a probe, ApplyProbe rewrites the status from the handshake's age and
 * the echo, and ProbeWantsLocation allows a location under the same conditions that give
 * "working". The functions keep no state between calls.
 */
#include "coordinator/dedicated/probes.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "json/json.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace ex = common::exceptions;
namespace netip = common::netip;

struct DoHRecord {
  int64_t Type = 0;
  std::string Data;
};
void JSONDescribe(json::Record<DoHRecord>& r) {
  r.Name("dedicated.DoHRecord");
  r.Field("Type", &DoHRecord::Type, "type");
  r.Field("Data", &DoHRecord::Data, "data");
}
struct DoHBody {
  // A body without a Status must not pass for success, which is 0.
  int64_t Status = -1;
  std::vector<DoHRecord> Answer;
};
void JSONDescribe(json::Record<DoHBody>& r) {
  r.Name("dedicated.DoHBody");
  r.Field("Status", &DoHBody::Status, "Status");
  r.Field("Answer", &DoHBody::Answer, "Answer");
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below must give an
  // index from 0 to 15. For example, "a b:" becomes "a+b%3A".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

bool IsPrivateOrLocal(const netip::Addr& a) {
  // An invalid address counts as local too, so PublicAddrs drops it.
  return !a.IsValid() || a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsUnspecified() ||
         a.IsMulticast();
}

}  // namespace

void JSONDescribe(json::Record<IPAPIAnswer>& r) {
  r.Name("dedicated.IPAPIAnswer");
  r.Field("Status", &IPAPIAnswer::Status, "status");
  r.Field("Query", &IPAPIAnswer::Query, "query");
  r.Field("CountryCode", &IPAPIAnswer::CountryCode, "countryCode");
  r.Field("City", &IPAPIAnswer::City, "city");
}

std::vector<netip::Addr> ParseDoHAnswer(std::string_view body) {
  DoHBody decoded;
  // Unmarshal returns an error that is true on failure. Bad JSON and a failed query both give an
  // empty list, which sends the resolver on to its next source.
  if (json::Unmarshal(body, &decoded) || decoded.Status != 0) return {};
  std::vector<netip::Addr> out;
  for (const auto& rec : decoded.Answer) {
    // Only A (1) and AAAA (28) records hold addresses; others, such as a CNAME in the chain, hold
    // names.
    if (rec.Type != 1 && rec.Type != 28) continue;
    auto a = netip::ParseAddr(rec.Data);
    if (a.Ok()) out.push_back(a->Unmap());
  }
  return out;
}

std::string DoHQueryURL(const DoHResolver& r, std::string_view name, std::string_view type) {
  return "https://" + r.address + r.path + "?name=" + FormEscape(name) + "&type=" + FormEscape(type);
}

std::vector<netip::Addr> PublicAddrs(const std::vector<netip::Addr>& addrs) {
  std::vector<netip::Addr> out;
  for (const auto& raw : addrs) {
    netip::Addr a = raw.Unmap();
    if (!IsPrivateOrLocal(a)) out.push_back(a);
  }
  return out;
}

netip::Addr PreferIPv4(std::vector<netip::Addr> addrs) {
  // Stable, so within each family the resolver's order holds. The list must not be empty, since
  // its front is returned; the callers check that first.
  std::stable_sort(addrs.begin(), addrs.end(),
                   [](const netip::Addr& a, const netip::Addr& b) { return a.Is4() && !b.Is4(); });
  return addrs.front();
}

Result<netip::Addr> ResolveWireGuardHost(const runtime::Context& ctx, std::string_view host,
                                         const std::vector<AddrLookup>& doh, const AddrLookup& system) {
  // A literal address skips the public filter, so a server on a local network can be given by
  // address, though not by name.
  if (auto literal = netip::ParseAddr(host); literal.Ok()) return literal->Unmap();
  for (const auto& lookup : doh) {
    auto found = PublicAddrs(lookup(ctx, host));
    if (!found.empty()) return PreferIPv4(std::move(found));
  }
  // The system lookup is optional; an empty function is skipped.
  if (system) {
    auto found = PublicAddrs(system(ctx, host));
    if (!found.empty()) return PreferIPv4(std::move(found));
  }
  return ex::New("the WireGuard server's name does not resolve");
}

std::vector<netip::Addr> SystemLookup(const runtime::Context& ctx, std::string_view name) {
  // The context is checked only here: getaddrinfo blocks and cannot be cancelled once it has
  // begun.
  if (ctx.Err()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string host(name);
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<netip::Addr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      out.push_back(netip::Addr::From4(b));
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      out.push_back(netip::Addr::From16(b).Unmap());
    }
  }
  ::freeaddrinfo(res);
  return out;
}

Result<IPAPIAnswer> ParseIPAPIAnswer(std::string_view body, std::string_view host) {
  IPAPIAnswer a;
  if (Error err = json::Unmarshal(body, &a)) return err;
  // A "success" without an address is refused as well, since the caller would have no exit IP to
  // save.
  if (a.Status != "success" || a.Query.empty()) return ex::New(host, ": ", a.Status);
  return a;
}

std::string RelayEchoAddr(const data::Node* node) {
  if (!node) return {};
  std::string addr = !node->ipv4().empty() ? node->ipv4() : (node->has_ipv6() ? node->ipv6() : std::string());
  if (addr.empty()) return {};
  if (auto plain = netip::ParseAddr(addr); plain.Ok()) {
    return plain->Is6() ? "[" + plain->String() + "]:9998" : plain->String() + ":9998";
  }
  // Already host and port ("1.2.3.4:9000", "[::1]:9000").
  return addr;
}

int64_t PingMillis(runtime::Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 0 stands for no answer, so an echo under a millisecond, such as 300 us, is reported as 1.
  return std::max<int64_t>(ms, 1);
}

bool ProbeWantsLocation(std::optional<runtime::Duration> handshake_age, std::optional<runtime::Duration> echo) {
  return echo && handshake_age && *handshake_age < kHandshakeFresh;
}

void ApplyProbe(adapter::WireGuardStatus& s, std::string_view relay, int64_t handshake_unix,
                std::optional<runtime::Duration> handshake_age, std::optional<runtime::Duration> echo,
                runtime::Duration since_start) {
  // Every field is written on each probe, so no ping or error of an earlier state survives. The
  // relay is overwritten even with an empty name.
  s.Relay = std::string(relay);
  s.Handshake = handshake_age ? handshake_unix : 0;
  s.Ping = 0;
  s.Error.clear();
  if (handshake_age && *handshake_age < kHandshakeFresh) {
    if (echo) {
      s.State = "working";
      s.Ping = PingMillis(*echo);
    } else {
      s.State = "no_internet";
      s.Error = "nothing comes back through the WireGuard server";
    }
  } else if (since_start >= kConnectGrace) {
    // Reached also by a tunnel that once worked: when its handshake is no longer fresh and the
    // grace since the start is over, it goes straight to failed, not back to connecting.
    s.State = "failed";
    s.Error = "the WireGuard server does not answer: check the config, or that the server is up";
  } else {
    s.State = "connecting";
  }
}

}  // namespace velkor::coordinator::dedicated
