/*
 * Reads HTTP/1.x requests and responses from a buffered reader and copies their bodies to a
 * writer. ReadRequest and ReadResponse take a head line by line under a single byte budget, store
 * its fields in canonical case, and settle the body's Framing without reading the body. The caller
 * then passes that Framing to CopyBody with the same reader, before it reads another head, since
 * the body's bytes come first in the stream. Failures are returned as errors and leave the reader
 * wherever parsing stopped.
 */
#include "common/httpproxy/message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::common::httpproxy {

namespace {

using exceptions::New;

constexpr size_t kMaxChunkLine = 4096;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// strchr also finds the terminating zero of the set, so a NUL byte must be ruled out on its own.
bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line without its CR LF; *budget bounds the bytes read for a whole head.
Result<std::string> ReadLine(bufio::BufferedReader& r, size_t* budget) {
  std::string line;
  for (;;) {
    // Checked before the read, so a line whose LF takes the last byte of the budget still passes.
    if (*budget == 0) return New("http: message head too large");
    Result<uint8_t> b = r.ReadByte();
    if (!b.Ok()) {
      // EOF before a line's first byte is passed on as plain EOF; within a line it means the line
      // was cut short.
      if (!line.empty() && exceptions::Is(b.Err(), exceptions::ErrEOF())) return exceptions::ErrUnexpectedEOF();
      return b.Err();
    }
    --*budget;
    if (*b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(static_cast<char>(*b));
  }
}

// Takes exactly eight characters, such as "HTTP/1.1", and of these only major version 1:
// "HTTP/2.0" fits the shape but is refused.
bool ParseVersion(std::string_view v, int* major, int* minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(v[5])) || v[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(v[7]))) {
    return false;
  }
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return *major == 1;
}

// An empty line ends the fields. `budget` goes on from the start line, so the limit covers the
// head as a whole. Fields added before a failure stay in `h`.
Error ReadFields(bufio::BufferedReader& r, size_t* budget, Header& h) {
  for (;;) {
    Result<std::string> line = ReadLine(r, budget);
    if (!line.Ok()) return line.Err();
    if (line->empty()) return Error();
    if (line->front() == ' ' || line->front() == '\t') return New("http: obsolete line folding");
    size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return New("http: malformed header line");
    std::string_view name(line->data(), colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return New("http: invalid header field name");
    std::string_view value = Trim(std::string_view(*line).substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return New("http: invalid header field value");
    }
    h.Add(std::string(name), std::string(value));
  }
}

Result<uint64_t> ParseLength(std::string_view s) {
  // Nineteen digits stay below 2^64 (about 1.8e19), so no accepted length can overflow. Leading
  // zeros count toward the limit.
  if (s.empty() || s.size() > 19) return New("http: bad Content-Length");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use; the check of p turns down "3x", and
  // "-1" fails since n is unsigned.
  if (ec != std::errc() || p != s.data() + s.size()) return New("http: bad Content-Length");
  return n;
}

// The framing fields: chunked wins over a length; lengths must agree.
Result<Framing> BodyFraming(const Header& h, bool is_request) {
  Framing f;
  std::string te;
  for (const auto& [k, v] : h.Fields()) {
    // The exact comparison works because Header::Add has put the name in canonical case.
    if (k == "Transfer-Encoding") te = v;
  }
  if (!te.empty()) {
    // The last coding decides where the body ends: "gzip, chunked" gives "chunked", and a single
    // coding is taken whole.
    std::string_view last = Trim(std::string_view(te).substr(te.rfind(',') == std::string::npos ? 0 : te.rfind(',') + 1));
    if (!IEquals(last, "chunked")) {
      // A request cannot be ended by a close, as the client still needs the reply; a response can,
      // so it is read to the end.
      if (is_request) return New("http: unsupported transfer encoding");
      f.kind = Framing::kUntilClose;
      return f;
    }
    f.kind = Framing::kChunked;
    return f;
  }
  std::optional<uint64_t> length;
  for (const auto& [k, v] : h.Fields()) {
    if (k != "Content-Length") continue;
    Result<uint64_t> n = ParseLength(Trim(v));
    if (!n.Ok()) return n.Err();
    // Repeats of the same length pass; two different ones would leave the body's end in doubt.
    if (length && *length != *n) return New("http: conflicting Content-Length");
    length = *n;
  }
  if (length) {
    f.kind = *length ? Framing::kLength : Framing::kNone;
    f.length = *length;
    return f;
  }
  f.kind = is_request ? Framing::kNone : Framing::kUntilClose;
  return f;
}

// Splits Target into Url. Origin form and "*" leave Url.Host empty, which ReadRequest takes as the
// sign to use the Host field.
Error ParseTarget(Request& req) {
  std::string_view t = req.Target;
  if (t.empty()) return New("http: empty request target");
  for (char c : t) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return New("http: invalid request target");
  }
  if (t.front() == '/' || t == "*") {
    req.Url.Path = std::string(t);
    return Error();
  }
  size_t scheme_end = t.find("://");
  if (req.Method == "CONNECT" && scheme_end == std::string_view::npos) {
    req.Url.Host = std::string(t);  // authority form
    return Error();
  }
  if (scheme_end == std::string_view::npos || scheme_end == 0) return New("http: invalid request target");
  for (char c : t.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return New("http: invalid request target");
    }
  }
  req.Url.Scheme = std::string(t.substr(0, scheme_end));
  std::transform(req.Url.Scheme.begin(), req.Url.Scheme.end(), req.Url.Scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = t.substr(scheme_end + 3);
  // The authority ends at the first '/' or '?': "a.test?q" gives the host "a.test" and the path
  // "?q", to which a slash is added below.
  size_t path = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path);
  // User info up to the last '@' is dropped, so "u:p@h:80" gives the host "h:80".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  req.Url.Host = std::string(authority);
  req.Url.Path = path == std::string_view::npos ? "/" : std::string(rest.substr(path));
  if (!req.Url.Path.empty() && req.Url.Path.front() == '?') req.Url.Path.insert(0, "/");
  return Error();
}

Error WriteAll(io::Writer& w, std::string_view s) { return w.Write(io::AsBytes(s)).err; }

// Copies exactly n bytes and never asks for more, so whatever follows in the stream stays in r.
// EOF with bytes still due is an unexpected EOF; an error that comes with the final bytes is
// ignored.
Error CopyN(io::Writer& w, bufio::BufferedReader& r, uint64_t n) {
  uint8_t chunk[16384];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof(chunk)));
    io::IoResult got = r.Read(io::Bytes(chunk, want));
    if (got.n > 0) {
      if (Error err = w.Write(io::ConstBytes(chunk, got.n)).err) return err;
      n -= got.n;
    }
    if (got.err) return n == 0 ? Error() : (exceptions::Is(got.err, exceptions::ErrEOF()) ? exceptions::ErrUnexpectedEOF() : got.err);
  }
  return Error();
}

}  // namespace

// Letters at the start or after '-' are raised, the rest lowered: "x-forwarded-FOR" gives
// "X-Forwarded-For". A name with a non-token character is returned as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Gives the first match; an absent field and an empty one look the same here, which Has() tells
// apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return IEquals(f.first, name); });
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return IEquals(f.first, name); }),
                fields_.end());
}

Result<Request> ReadRequest(bufio::BufferedReader& r) {
  size_t budget = kMaxHeadBytes;
  Result<std::string> line = ReadLine(r, &budget);
  // Empty lines before a request are tolerated (RFC 9112, section 2.2).
  for (int i = 0; line.Ok() && line->empty() && i < 4; ++i) line = ReadLine(r, &budget);
  if (!line.Ok()) return line.Err();
  Request req;
  size_t sp1 = line->find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line->find(' ', sp1 + 1);
  // Exactly two spaces are allowed; a fifth empty line in a row also ends here, as it holds none.
  if (sp2 == std::string::npos || line->find(' ', sp2 + 1) != std::string::npos) {
    return New("http: malformed request line");
  }
  req.Method = line->substr(0, sp1);
  req.Target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  if (req.Method.empty() || !std::all_of(req.Method.begin(), req.Method.end(), IsTokenChar)) {
    return New("http: invalid method");
  }
  if (!ParseVersion(std::string_view(*line).substr(sp2 + 1), &req.ProtoMajor, &req.ProtoMinor)) {
    return New("http: malformed HTTP version");
  }
  if (Error err = ParseTarget(req)) return err;
  if (Error err = ReadFields(r, &budget, req.Fields)) return err;
  req.Host = req.Url.Host.empty() ? req.Fields.Get("Host") : req.Url.Host;
  Result<Framing> body = BodyFraming(req.Fields, true);
  if (!body.Ok()) return body.Err();
  req.Body = *body;
  return req;
}

Result<Response> ReadResponse(bufio::BufferedReader& r, std::string_view request_method) {
  size_t budget = kMaxHeadBytes;
  Response resp;
  // Interim 1xx responses other than 101 are skipped.
  for (int interim = 0; interim < 8; ++interim) {
    Result<std::string> line = ReadLine(r, &budget);
    if (!line.Ok()) return line.Err();
    std::string_view l = *line;
    // Twelve characters hold "HTTP/1.0 200", the shortest line accepted; the reason phrase is
    // optional.
    if (l.size() < 12 || !ParseVersion(l.substr(0, 8), &resp.ProtoMajor, &resp.ProtoMinor) || l[8] != ' ') {
      return New("http: malformed status line");
    }
    auto [p, ec] = std::from_chars(l.data() + 9, l.data() + 12, resp.StatusCode);
    if (ec != std::errc() || p != l.data() + 12 || resp.StatusCode < 100 || (l.size() > 12 && l[12] != ' ')) {
      return New("http: malformed status line");
    }
    resp.Reason = l.size() > 13 ? std::string(l.substr(13)) : std::string();
    // Fields of a skipped interim response must not leak into the next one.
    resp.Fields = Header();
    if (Error err = ReadFields(r, &budget, resp.Fields)) return err;
    if (resp.StatusCode >= 200 || resp.StatusCode == 101) break;
  }
  // These have no body whatever their fields say: a HEAD reply may carry the Content-Length of the
  // body it omits, and waiting for that body would stall.
  if (resp.StatusCode < 200 || resp.StatusCode == 204 || resp.StatusCode == 304 || request_method == "HEAD") {
    resp.Body.kind = Framing::kNone;
    return resp;
  }
  Result<Framing> body = BodyFraming(resp.Fields, false);
  if (!body.Ok()) return body.Err();
  resp.Body = *body;
  return resp;
}

// Copies one body and stops at its end. For chunked input `rechunk` chooses whether the output is
// framed in new chunks or is the bare data; extensions and trailer fields are lost either way.
Error CopyBody(io::Writer& w, bufio::BufferedReader& r, const Framing& framing, bool rechunk) {
  switch (framing.kind) {
    case Framing::kNone:
      return Error();
    case Framing::kLength:
      return CopyN(w, r, framing.length);
    case Framing::kUntilClose: {
      uint8_t chunk[16384];
      for (;;) {
        io::IoResult got = r.Read(chunk);
        if (got.n > 0) {
          if (Error err = w.Write(io::ConstBytes(chunk, got.n)).err) return err;
        }
        if (got.err) return exceptions::Is(got.err, exceptions::ErrEOF()) ? Error() : got.err;
      }
    }
    case Framing::kChunked:
      for (;;) {
        size_t budget = kMaxChunkLine;
        Result<std::string> line = ReadLine(r, &budget);
        if (!line.Ok()) return line.Err();
        std::string_view size_text = Trim(std::string_view(*line).substr(0, line->find(';')));
        uint64_t size = 0;
        auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        // Fifteen hex digits stay below 2^60, so the size cannot overflow; the check of p refuses
        // text behind the digits.
        if (size_text.empty() || size_text.size() > 15 || ec != std::errc() || p != size_text.data() + size_text.size()) {
          return New("http: malformed chunk size");
        }
        if (size == 0) {
          // Trailer fields are read and dropped.
          size_t trailer_budget = kMaxHeadBytes;
          for (;;) {
            Result<std::string> t = ReadLine(r, &trailer_budget);
            if (!t.Ok()) return t.Err();
            if (t->empty()) break;
          }
          return rechunk ? WriteAll(w, "0\r\n\r\n") : Error();
        }
        if (rechunk) {
          char head[32];
          auto [e, ec2] = std::to_chars(head, head + sizeof(head) - 2, size, 16);
          *e++ = '\r';
          *e++ = '\n';
          if (Error err = WriteAll(w, std::string_view(head, e - head))) return err;
        }
        if (Error err = CopyN(w, r, size)) return err;
        // Just enough for CR LF: if data runs past the stated size, the line is not empty or the
        // budget runs out, and the copy fails.
        budget = 2;
        Result<std::string> crlf = ReadLine(r, &budget);
        if (!crlf.Ok() || !crlf->empty()) return New("http: malformed chunk end");
        if (rechunk) {
          if (Error err = WriteAll(w, "\r\n")) return err;
        }
      }
  }
  return Error();
}

// A code that is not listed gives an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return {};
}

}  // namespace velkor::common::httpproxy
