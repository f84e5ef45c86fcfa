// Name resolution of WireGuard servers, the health verdict of a tunnel and
// the exit's geolocation answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/views.h"
#include "json/json.h"
#include "common/netip/addr.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"


namespace velkor::coordinator::dedicated {

// A DNS-over-HTTPS resolver in JSON form, reached at an IP literal.
struct DoHResolver {
  std::string address;  // IP literal, optionally with a port
  std::string path;     // "/dns-query" or "/resolve"
};

// The addresses of type 1 and 28 in a JSON answer whose "Status" is 0
// (mapped IPv6 as IPv4); nothing for anything else.
std::vector<common::netip::Addr> ParseDoHAnswer(std::string_view body);
// "https://<address><path>?name=<name>&type=<type>", form-encoded.
std::string DoHQueryURL(const DoHResolver& r, std::string_view name, std::string_view type);

std::vector<common::netip::Addr> PublicAddrs(const std::vector<common::netip::Addr>& addrs);
// The first address after a stable sort that puts IPv4 first; the list is not empty.
common::netip::Addr PreferIPv4(std::vector<common::netip::Addr> addrs);

using AddrLookup = std::function<std::vector<common::netip::Addr>(const runtime::Context&, std::string_view name)>;
// An IP literal as it is; else the DoH lookups in order, the first with a
// public address deciding; else the system's public answers.
Result<common::netip::Addr> ResolveWireGuardHost(const runtime::Context& ctx, std::string_view host,
                                                 const std::vector<AddrLookup>& doh, const AddrLookup& system);

// The system resolver (getaddrinfo), both families.
std::vector<common::netip::Addr> SystemLookup(const runtime::Context& ctx, std::string_view name);

struct IPAPIAnswer {
  std::string Status;
  std::string Query;
  std::string CountryCode;
  std::string City;
};
inline constexpr std::string_view kGeoPath = "/json/?fields=status,query,countryCode,city";
// Success needs "status" = "success" and a "query".
void JSONDescribe(json::Record<IPAPIAnswer>& r);
Result<IPAPIAnswer> ParseIPAPIAnswer(std::string_view body, std::string_view host);

// The relay's echo address: IPv4 (else IPv6), port 9998 when none is given.
std::string RelayEchoAddr(const data::Node* node);

inline constexpr runtime::Duration kHandshakeFresh = std::chrono::seconds(180);
inline constexpr runtime::Duration kConnectGrace = std::chrono::seconds(20);
inline constexpr runtime::Duration kProbeEvery = std::chrono::seconds(5);

// One probe's status edit. handshake_age: none when there was no handshake;
// echo: the echo's time when it came back.
void ApplyProbe(adapter::WireGuardStatus& s, std::string_view relay, int64_t handshake_unix,
                std::optional<runtime::Duration> handshake_age, std::optional<runtime::Duration> echo,
                runtime::Duration since_start);
// True when the probe's result asks for the exit to be located.
bool ProbeWantsLocation(std::optional<runtime::Duration> handshake_age, std::optional<runtime::Duration> echo);

// Whole milliseconds, at least 1.
int64_t PingMillis(runtime::Duration d);

}  // namespace velkor::coordinator::dedicated
