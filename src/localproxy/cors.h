// The origin policy of the local proxy: which front-end origins are
// answered as themselves (exactly the application's own: the framework's
// origin and its scheme's, and those a run adds, such as a headless host's
// page), the cross-origin headers of every answer and the preflight. Any
// other page, another local server's included, gets the application origin
// and so no allowance.
#pragma once

#include <string>
#include <vector>

#include "common/http/server.h"

namespace velkor::localproxy {

// The desktop framework's application origin, URL scheme and window header.
inline constexpr const char* kAppOrigin = "http://velkor.localhost";
inline constexpr const char* kAppSchemeOrigin = "velkor://velkor.localhost";
inline constexpr const char* kAppHost = "velkor.localhost";
inline constexpr const char* kAppScheme = "velkor";
inline constexpr const char* kWindowHeader = "X-Velkor-Window-Id";

// The allowed origin for an "Origin" and a "Referer", else the application
// origin; own: the run's further origins of the front end.
std::string resolveOrigin(const std::string& origin, const std::string& referer,
                          const std::vector<std::string>& own = {});

// Whether a request may be forwarded as our front end's: it names no page
// (no "Origin", no readable "Referer"), or one of the allowed origins. A
// page of any other site may send to loopback, and the forward would hand
// the upstream its request under the upstream's own origin.
bool pageAllowed(const std::string& origin, const std::string& referer, const std::vector<std::string>& own = {});

// Replaces the upstream's cross-origin headers with ours.
void applyCorsHeaders(common::http::Headers& headers, const std::string& origin, const std::string& referer,
                      const std::vector<std::string>& own = {});

// The answer to an "OPTIONS" request.
common::http::ServerResponse handlePreflight(const common::http::ServerRequest& request,
                                             const std::vector<std::string>& own = {});

// Whether a request's "Host" names the proxy itself: the address it was
// reached at or the configured listen address. Anything else is a page
// whose name was pointed at loopback (DNS rebinding).
bool hostAllowed(const common::http::ServerRequest& request, const std::string& listen);

// Header helpers (names compared without case).
std::string headerValue(const common::http::Headers& h, std::string_view name);
void setHeader(common::http::Headers& h, const std::string& name, const std::string& value);
void removeHeader(common::http::Headers& h, std::string_view name);

}  // namespace velkor::localproxy
