/*
 * Splits an absolute URL into its parts and joins them again. ParseURL cuts from the outside in:
 * scheme, fragment, query, then authority and path, and inside the authority the user info, host
 * and port. It returns nullopt on malformed input but accepts an empty host, which callers have to
 * check themselves. Percent escapes are left as they stand.
 */
#include "localproxy/url.h"

#include <cctype>

namespace velkor::localproxy {

namespace {

bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Unreserved, sub-delimiters and percent escapes: what a registered name may hold.
bool HostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7f can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Gives the bare name for comparisons: "[::1]" becomes "::1".
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return Lower(h);
}

// The host keeps its brackets, so an IPv6 host and port join without ambiguity, as in
// "[::1]:8080".
std::string URL::Host() const { return port.empty() ? host : host + ":" + port; }

std::string URL::String() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += Host();
  }
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  // Refuses control characters, CR and LF among them, as these parts later go into request lines
  // and headers.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  size_t colon = text.find(':');
  // A scheme is required, yet "example.com:443" still parses, with "example.com" as scheme and
  // "443" as path. Proxy::Start rejects it for its empty host.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; i++) {
    if (!SchemeChar(text[i], i == 0)) return std::nullopt;
  }
  u.scheme = Lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first because a question mark after the hash belongs to it: "a?b#c?d" has
  // the query "b" and the fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    u.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // The last at sign ends the user info, so any earlier one stays part of it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // For "[::1]:8080" the bracket closes at 4, the host is "[::1]" and the port "8080".
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
      for (char c : host.substr(1, host.size() - 2)) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') return std::nullopt;
      }
    } else {
      // Splits at the last colon. An IPv6 address without brackets leaves colons in the host,
      // which HostChar then refuses.
      if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
      for (char c : host) {
        if (!HostChar(c)) return std::nullopt;
      }
    }
    // Five digits reach at most 99999, so the sum below cannot overflow before the range check. An
    // empty port passes.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    u.host = std::string(host);
    u.port = std::string(port);
  } else {
    u.path = std::string(rest);
  }
  return u;
}

}  // namespace velkor::localproxy
