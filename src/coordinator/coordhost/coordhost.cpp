/*
 * Turns user-style endpoint texts, either URLs or bare hosts, into a list of unique "host[:port]"
 * strings, and builds request URLs from such endpoints. Normalize trims each text, cuts it down to
 * its host, drops port 443 and skips repeats; Merge runs it on two lists and joins the results in
 * order. Whether an endpoint is loopback decides between plain and TLS schemes. No state is kept
 * between calls.
 */
#include "coordinator/coordhost/coordhost.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common/metadata/addr.h"

namespace velkor::coordinator::coordhost {
namespace {

namespace metadata = common::metadata;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// An empty port passes, so "host:" is accepted as well as "host:8443"; the numeric range is not
// checked.
bool ValidPort(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The host (with its port) of "scheme://[user@]host[:port][/...]", or
// empty when the text is no such URL.
std::string_view URLHost(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || !ValidScheme(text.substr(0, sep))) return {};
  std::string_view rest = text.substr(sep + 3);
  // The path is cut off before the '@' search, so an '@' inside a path or query is not taken for
  // the end of the user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (unsigned char c : authority) {
    if (c <= ' ' || c == 0x7f) return {};
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return {};
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    // A second colon outside brackets means an unbracketed IPv6 address, where host and port
    // cannot be told apart.
    if (authority.substr(0, colon).find(':') != std::string_view::npos) return {};
  }
  if (!ValidPort(port)) return {};
  return authority;
}

}  // namespace

bool Local(std::string_view endpoint) {
  std::string_view host, port;
  // Without a port the split fails, and the whole endpoint, less any IPv6 brackets, is the host.
  if (!metadata::SplitHostPort(endpoint, &host, &port)) host = metadata::unwrapIPv6Address(endpoint);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  auto ip = metadata::ParseAddr(host);
  return ip.IsValid() && ip.IsLoopback();
}

std::string URL(std::string_view endpoint, std::string_view path, bool websocket) {
  std::string out = websocket ? "ws" : "http";
  if (!Local(endpoint)) out += 's';
  out += "://";
  out += endpoint;
  out += path;
  return out;
}

std::string WithoutDefaultPort(std::string_view host) {
  std::string_view h, port;
  if (!metadata::SplitHostPort(host, &h, &port) || port != "443") return std::string(host);
  // The split removed the brackets, so an IPv6 host gets them back: "[::1]:443" becomes "[::1]".
  if (h.find(':') != std::string_view::npos) return "[" + std::string(h) + "]";
  return std::string(h);
}

std::vector<std::string> Normalize(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : texts) {
    std::string_view text = Trim(raw);
    if (text.empty()) continue;
    std::string_view host = URLHost(text);
    if (host.empty()) host = Trim(text.substr(0, text.find('/')));
    std::string e = WithoutDefaultPort(host);
    if (e.empty() || !seen.insert(e).second) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> Merge(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Each list is already free of repeats; this set catches those across the two, and the entry
  // from the first list keeps its place.
  for (const auto* list : {&first, &second}) {
    for (auto& e : Normalize(*list)) {
      if (seen.insert(e).second) out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace velkor::coordinator::coordhost
