// The origin policy of the local proxy: which front-end origins are
// answered as themselves (the application's own, loopback development
// servers), the cross-origin headers of every answer and the preflight.
#pragma once

#include <string>

#include "common/http/server.h"

namespace velkor::localproxy {

// The desktop framework's application origin, URL scheme and window header.
inline constexpr const char* kAppOrigin = "http://velkor.localhost";
inline constexpr const char* kAppHost = "velkor.localhost";
inline constexpr const char* kAppScheme = "velkor";
inline constexpr const char* kWindowHeader = "X-Velkor-Window-Id";

// The allowed origin for an "Origin" and a "Referer", else the application origin.
std::string resolveOrigin(const std::string& origin, const std::string& referer);

// Replaces the upstream's cross-origin headers with ours.
void applyCorsHeaders(common::http::Headers& headers, const std::string& origin, const std::string& referer);

// The answer to an "OPTIONS" request.
common::http::ServerResponse handlePreflight(const common::http::ServerRequest& request);

// Header helpers (names compared without case).
std::string headerValue(const common::http::Headers& h, std::string_view name);
void setHeader(common::http::Headers& h, const std::string& name, const std::string& value);
void removeHeader(common::http::Headers& h, std::string_view name);

}  // namespace velkor::localproxy
