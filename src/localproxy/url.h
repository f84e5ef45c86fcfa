// The URL reader behind API bases and origins: "scheme://userinfo@host:port
// /path?query#fragment" with the checks a browser-facing proxy needs (host
// characters, a numeric port, bracketed IPv6). Outside input: fuzzed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::localproxy {

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // without the "@"
  std::string host;      // as written; IPv6 with its brackets
  std::string port;      // digits, may be empty
  std::string path, query, fragment;
  bool has_authority = false;  // "//" followed

  // The host without brackets, lower case.
  std::string Hostname() const;
  // host, and ":" port when there is one.
  std::string Host() const;
  // scheme "://" [userinfo "@"] host [":" port] path ["?" query] ["#" fragment]
  std::string String() const;
};

// nullopt when the text is no URL: no scheme, bad characters in the host,
// a port that is not a number up to 65535, unbalanced brackets, control
// characters anywhere.
std::optional<URL> ParseURL(std::string_view text);

}  // namespace velkor::localproxy
