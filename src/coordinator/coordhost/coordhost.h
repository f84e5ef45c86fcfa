// Coordination server endpoints: a host text (a name or an IP literal,
// optionally ":port"), never with port 443, which both schemes default to.
// Local endpoints ("localhost" in any letter case, a loopback literal) are
// reached in the clear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::coordinator::coordhost {

bool Local(std::string_view endpoint);
// "wss://" or "https://" ("ws://", "http://" for a local endpoint), the
// endpoint, then path.
std::string URL(std::string_view endpoint, std::string_view path, bool websocket);
// The host without ":443"; an IPv6 literal keeps its brackets so the
// result still stands in a URL. Anything else unchanged.
std::string WithoutDefaultPort(std::string_view host);
// Trimmed, the bare host of a URL or the text before its first "/", port 443
// dropped; empty texts and exact duplicates left out, first ones kept.
std::vector<std::string> Normalize(const std::vector<std::string>& texts);
// Normalize(first) then Normalize(second), exact duplicates removed.
std::vector<std::string> Merge(const std::vector<std::string>& first, const std::vector<std::string>& second);

}  // namespace velkor::coordinator::coordhost
