/*
 * Splits the data of a probe answer into hop reports and payload, and works out how much of the
 * round trip the reports leave unexplained. ComputeHopBreakdown parses the packet, hands the text
 * to ParseHopEntries and puts the remaining time first as a leg of its own. Malformed items are
 * skipped, not treated as errors.
 */
#include "echo/analysis/breakdown.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace velkor::echo::analysis {

namespace netip = common::netip;

namespace {

constexpr std::string_view kTag = "HOP:";

bool IsOK(std::string_view s) {
  return s.size() == 2 && std::toupper(static_cast<unsigned char>(s[0])) == 'O' &&
         std::toupper(static_cast<unsigned char>(s[1])) == 'K';
}

// The leading decimal integer, optionally signed; 0 when none can be read
// or it does not fit 32 bits.
int32_t LeadingInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++, digits++) {
    v = v * 10 + (s[i] - '0');
    // Stops long digit runs before they overflow 64 bits. 4294967296 just passes here and is
    // turned into 0 by the range check below.
    if (v > int64_t{1} << 32) return 0;
  }
  if (digits == 0) return 0;
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

// An empty list counts as all OK.
bool AllHopsOK(const std::vector<HopEntry>& hops) {
  for (const auto& h : hops) {
    if (!IsOK(h.Status)) return false;
  }
  return true;
}

std::vector<HopEntry> ParseHopEntries(std::string_view data) {
  std::vector<HopEntry> out;
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find(';', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view item = data.substr(start, end - start);
    start = end + 1;
    if (item.substr(0, kTag.size()) != kTag) continue;
    std::string_view rest = item.substr(kTag.size());
    // Fields are split from the right because an IPv6 address has colons itself:
    // "2001:db8::1:TIMEOUT:0" gives latency 0, status TIMEOUT and the rest as address. A colon at
    // position 0 is refused, as last - 1 would wrap around.
    size_t last = rest.rfind(':');
    if (last == std::string_view::npos || last == 0) continue;
    size_t second = rest.rfind(':', last - 1);
    if (second == std::string_view::npos) continue;
    HopEntry h;
    auto addr = netip::ParseAddr(rest.substr(0, second));
    if (addr.Ok()) h.IP = *addr;
    h.Status = std::string(rest.substr(second + 1, last - second - 1));
    h.LatencyMs = LeadingInt(rest.substr(last + 1));
    out.push_back(std::move(h));
  }
  return out;
}

Result<VRNBreakdown> ComputeHopBreakdown(vrn::ConstBytes answer, int64_t rtt_ms, const std::vector<netip::Addr>& path) {
  auto pkt = vrn::ParseVrnPacket(answer);
  if (!pkt.Ok()) return pkt.Err();
  VRNBreakdown b;
  b.Header = pkt->Header;
  std::string_view text(reinterpret_cast<const char*>(pkt->Data.data()), pkt->Data.size());
  std::vector<HopEntry> hops;
  if (text.size() >= kTag.size() && text.substr(0, kTag.size()) == kTag) {
    hops = ParseHopEntries(text);
    // Without any ";" the payload stays empty.
    size_t semi = text.rfind(';');
    if (semi != std::string_view::npos && semi + 1 < text.size()) {
      b.Payload.assign(text.begin() + static_cast<ptrdiff_t>(semi) + 1, text.end());
    }
  } else {
    b.Payload.assign(pkt->Data.begin(), pkt->Data.end());
  }
  int64_t sum = 0;
  for (const auto& h : hops) {
    if (IsOK(h.Status)) sum += h.LatencyMs;
  }
  if (!path.empty() && rtt_ms > 0) {
    const int64_t first = rtt_ms - sum;
    // With 30 ms in total and 12 ms reported, the first leg gets 18.
    b.Hops.push_back(HopEntry{path[0], "OK", first < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(first, INT32_MAX))});
  }
  for (auto& h : hops) b.Hops.push_back(std::move(h));
  return b;
}

}  // namespace velkor::echo::analysis
