/*
 * Decides which web page a request comes from and writes the cross-origin headers that follow from
 * it. The page is taken from the request's "Origin" or, failing that, its "Referer", and compared
 * with the application's origins and the run's own. The same decision feeds both the preflight
 * answer and the headers put on forwarded answers, so the two agree for one page. Whether a
 * request may pass at all is a separate question, answered by the page check and the "Host" check.
 */
#include "localproxy/cors.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "localproxy/url.h"

namespace velkor::localproxy {

namespace {

// Sizes are compared first because strncasecmp would accept a common prefix, and a view need not
// end in a null byte.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string TrimOrigin(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

bool Allowed(const std::string& origin, const std::vector<std::string>& own) {
  if (Same(origin, kAppOrigin) || Same(origin, kAppSchemeOrigin)) return true;
  for (const auto& o : own) {
    if (!o.empty() && Same(origin, o)) return true;
  }
  return false;
}

void AppendVary(common::http::Headers& h) {
  for (auto& [k, v] : h) {
    if (Same(k, "Vary")) {
      // "Accept-Encoding" becomes "Accept-Encoding, Origin". The answer differs by page, so a
      // cache must not hand one page's copy to another.
      v = v.empty() ? "Origin" : v + ", Origin";
      return;
    }
  }
  h.emplace_back("Vary", "Origin");
}

// The page a request names: its "Origin", else its "Referer"'s origin.
std::string PageOrigin(const std::string& origin_in, const std::string& referer) {
  std::string origin = TrimOrigin(origin_in);
  if (origin.empty()) {
    auto r = ParseURL(referer);
    // Path and query are dropped, as an origin has neither. A "Referer" that does not parse or
    // lacks a scheme or host leaves the origin empty.
    if (r && !r->scheme.empty() && !r->host.empty()) origin = r->scheme + "://" + r->Host();
  }
  return origin;
}

}  // namespace

std::string headerValue(const common::http::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (Same(k, name)) return v;
  }
  return {};
}

void removeHeader(common::http::Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return Same(kv.first, name); });
}

void setHeader(common::http::Headers& h, const std::string& name, const std::string& value) {
  // Every field of that name goes first, whatever its case, so exactly one remains.
  removeHeader(h, name);
  h.emplace_back(name, value);
}

std::string resolveOrigin(const std::string& origin_in, const std::string& referer,
                          const std::vector<std::string>& own) {
  std::string origin = PageOrigin(origin_in, referer);
  if (!origin.empty() && Allowed(origin, own)) return origin;
  // A page that is not allowed sees an origin other than its own, and its browser then withholds
  // the answer from it.
  return kAppOrigin;
}

bool pageAllowed(const std::string& origin_in, const std::string& referer, const std::vector<std::string>& own) {
  std::string origin = PageOrigin(origin_in, referer);
  // Unlike resolveOrigin, this treats a request that names no page as allowed.
  return origin.empty() || Allowed(origin, own);
}

void applyCorsHeaders(common::http::Headers& headers, const std::string& origin, const std::string& referer,
                      const std::vector<std::string>& own) {
  // Browsers reject an answer with two allowed origins, so the upstream's fields must go before
  // ours are added.
  removeHeader(headers, "Access-Control-Allow-Origin");
  removeHeader(headers, "Access-Control-Allow-Credentials");
  removeHeader(headers, "Access-Control-Allow-Private-Network");
  headers.emplace_back("Access-Control-Allow-Origin", resolveOrigin(origin, referer, own));
  headers.emplace_back("Access-Control-Allow-Credentials", "true");
  headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  AppendVary(headers);
}

common::http::ServerResponse handlePreflight(const common::http::ServerRequest& request,
                                             const std::vector<std::string>& own) {
  common::http::ServerResponse out;
  out.status = 200;
  auto& h = out.headers;
  h.emplace_back("Access-Control-Allow-Origin", resolveOrigin(request.Get("Origin"), request.Get("Referer"), own));
  h.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  // The names asked for are echoed, because browsers do not take "*" as a wildcard on requests
  // with credentials.
  std::string asked = request.Get("Access-Control-Request-Headers");
  h.emplace_back("Access-Control-Allow-Headers",
                 !asked.empty() ? asked
                                : std::string("Content-Type, Authorization, Accept, ") + kWindowHeader +
                                      ", X-Requested-With");
  h.emplace_back("Access-Control-Allow-Private-Network", "true");
  // In seconds: a browser may reuse the preflight for up to a day.
  h.emplace_back("Access-Control-Max-Age", "86400");
  h.emplace_back("Access-Control-Allow-Credentials", "true");
  AppendVary(h);
  return out;
}

bool hostAllowed(const common::http::ServerRequest& request, const std::string& listen) {
  std::string host = TrimOrigin(request.Get("Host"));
  if (host.empty()) return false;
  return Same(host, request.local_addr) || Same(host, listen);
}

}  // namespace velkor::localproxy
