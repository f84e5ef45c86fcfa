// A bounded HTTP/1.x message head reader and writer for the forward proxy:
// request and status lines, header fields (names in canonical form, several
// values per name kept in order) and the body framing they declare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bufio/buffered_reader.h"
#include "common/exceptions/error.h"

namespace velkor::common::httpproxy {

// A head (start line and fields) larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

class Header {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type"; a name with characters outside a token
// stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

struct URL {
  std::string Scheme;  // lower case; empty for origin and authority form
  std::string Host;    // host with optional port
  std::string Path;    // path and query as received ("/" when empty)
};

// How a body is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;
};

struct Request {
  std::string Method;
  std::string Target;  // as on the request line
  URL Url;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header Fields;        // "Host" included
  std::string Host;     // the target's host, else the Host field
  Framing Body;
};

struct Response {
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  int StatusCode = 0;
  std::string Reason;
  Header Fields;
  Framing Body;
};

// One request head; malformed input gives an error and a bounded read.
Result<Request> ReadRequest(bufio::BufferedReader& r);
// One response head; the request's method decides whether a body follows.
Result<Response> ReadResponse(bufio::BufferedReader& r, std::string_view request_method);

// Copies a body from r to w. Chunked bodies are decoded and, when rechunk is
// set, written chunked again (with the final chunk); otherwise written plain.
Error CopyBody(io::Writer& w, bufio::BufferedReader& r, const Framing& framing, bool rechunk);

// "Bad Request", "Proxy Authentication Required", "Bad Gateway", ... ; empty
// for an unknown code.
std::string_view StatusText(int code);

}  // namespace velkor::common::httpproxy
