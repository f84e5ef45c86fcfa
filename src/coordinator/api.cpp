// The JSON interface of the server beside the link: one request tried on the
// hosts in turn, its error answers, and the player name change.
#include "common/exceptions/exceptions.h"
#include "coordinator/account.h"
#include "json/unicode.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;

// An error body such as {"code":"locked","message":"Try later","details":{}}. Details stays raw
// JSON because ParseAPIError decodes it in a second step, apart from the code and message.
struct APIErrorAnswer {
  std::string Code;
  std::string Message;
  json::RawMessage Details;
};

void JSONDescribe(json::Record<APIErrorAnswer>& r) {
  using T = APIErrorAnswer;
  r.Field("Code", &T::Code, "code");
  r.Field("Message", &T::Message, "message");
  r.Field("Details", &T::Details, "details");
}

struct APIErrorDetails {
  std::string UnlocksAt;
};

void JSONDescribe(json::Record<APIErrorDetails>& r) { r.Field("UnlocksAt", &APIErrorDetails::UnlocksAt, "unlocks_at"); }

struct APINameRequest {
  std::string Name;
};

void JSONDescribe(json::Record<APINameRequest>& r) { r.Field("Name", &APINameRequest::Name, "name"); }

// The characters TrimUnicodeSpace removes. 0x2000 to 0x200A are one run, tested as a range;
// 0x200B, the zero width space, lies just outside it and is kept.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// White space (Unicode's) removed from both ends.
std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = 0;
    char32_t r = json::DecodeRune(s.substr(begin), &n);
    if (!IsUnicodeSpace(r)) break;
    begin += n;
  }
  // The end moves back one whole character at a time, over at most three continuation bytes. For
  // the bytes 61 C2 A0, start goes from 2 to 1, C2 A0 decodes to 0xA0, and end becomes 1.
  size_t end = s.size();
  while (end > begin) {
    // Back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t n = 0;
    char32_t r = json::DecodeRune(s.substr(start, end - start), &n);
    // The decoded character must fill the whole slice. In 61 20 80 the slice is 20 80 but the
    // space takes only one byte of it, so trimming stops instead of dropping the stray 80.
    if (n != end - start || !IsUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

// The view points to a string literal, so it outlives the call. A status that is not listed, such
// as 299, gives an empty text.
std::string_view HTTPStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

APIError ParseAPIError(int status, std::string_view body) {
  APIErrorAnswer answer;
  Error err = json::Unmarshal(body, &answer);
  // One of the two fields is enough to use the JSON answer. Otherwise status and body take their
  // place: a 502 with the plain body "oops" and a newline gives Code "Bad Gateway" and Message
  // "oops".
  if (err || (answer.Code.empty() && answer.Message.empty())) {
    return APIError{std::string(HTTPStatusText(status)), std::string(TrimUnicodeSpace(body)), {}};
  }
  APIError out{answer.Code, answer.Message, {}};
  // Null details are skipped and details that fail to decode leave UnlocksAt empty; the code and
  // message are kept either way.
  if (!answer.Details.IsNull()) {
    APIErrorDetails details;
    if (!json::Unmarshal(answer.Details.Bytes(), &details)) out.UnlocksAt = details.UnlocksAt;
  }
  return out;
}

std::pair<std::string, bool> ValidGamerTag(std::string_view name) {
  std::string trimmed(TrimUnicodeSpace(name));
  size_t count = 0;
  bool letter_or_digit = false;
  bool after_space = false;
  bool valid = true;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    size_t n = 0;
    char32_t r = json::DecodeRune(rest, &n);
    // A byte that is not UTF-8 stands for no allowed character.
    if (r == json::kRuneError && n == 1) valid = false;
    rest.remove_prefix(n);
    ++count;
    // Single spaces inside the name are allowed, two in a row are not. Other white space falls to
    // the check below and is refused.
    if (r == ' ') {
      if (after_space) valid = false;
      after_space = true;
      continue;
    }
    after_space = false;
    if (json::IsLetterOrDigit(r)) {
      letter_or_digit = true;
    } else if (r != '-' && r != '.' && r != '_') {
      valid = false;
    }
  }
  // The length counts characters, not bytes: 24 two-byte letters pass with 48 bytes. "---" is long
  // enough but has no letter or digit and fails.
  valid = valid && count >= 3 && count <= 24 && letter_or_digit;
  return {std::move(trimmed), valid};
}

// Any HTTP status counts as an answer and is returned with its body for the caller to judge. An
// error means no host, no token for a signed-in request, or a failed exchange.
Result<APIAnswer> Account::APIRequest(std::string_view method, std::string_view path, std::optional<std::string> body,
                                      bool signed_in) {
  AccountLink link = hooks_.link ? hooks_.link() : AccountLink{};
  if (link.hosts.empty()) return ex::New("no coordinator endpoint");
  if (signed_in && !link.has_token) return ex::New("not signed in");
  runtime::Context ctx = hooks_.request_context ? hooks_.request_context() : hooks_.ctx;
  size_t n = link.hosts.size();
  // With three hosts and next_index 4, first is 1 and the order is 1, 2, 0. A pinned link tries
  // host 1 alone.
  size_t first = link.next_index % n;
  size_t count = link.pinned ? 1 : n;
  Error last;
  for (size_t k = 0; k < count; ++k) {
    const std::string& host = link.hosts[(first + k) % n];
    // Built anew for each host because the request is moved into Exchange; for the same reason the
    // body is copied, not moved.
    common::http::Request req;
    req.method = std::string(method);
    req.target = std::string(path);
    req.headers = hooks_.headers ? hooks_.headers() : Headers{};
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body;
    }
    bool dial_failed = false;
    auto res = Exchange(ctx, host, std::move(req), kAPIRequestTimeout, &dial_failed);
    if (res.Ok()) return APIAnswer{res->status, std::move(res->body)};
    // Only a host that could not be reached hands over to the next one: a
    // request that may have arrived is not sent twice.
    if (!dial_failed) return res.Err();
    last = res.Err();
  }
  return last;
}

// The name is checked locally first, so an invalid one costs no request. Failures are reported in
// the result's Error.
NameResult Account::SetName(std::string_view name) {
  auto [trimmed, valid] = ValidGamerTag(name);
  NameResult out;
  if (!valid) {
    out.Error = std::make_shared<APIError>(APIError{"invalid_argument", "invalid_name", {}});
    return out;
  }
  auto body = json::Marshal(APINameRequest{trimmed});
  if (!body.Ok()) {
    out.Error = std::make_shared<APIError>(APIError{"invalid_argument", "invalid_name", {}});
    return out;
  }
  auto res = APIRequest("POST", kUserNamePath, std::move(*body), true);
  if (!res.Ok()) {
    // Every APIRequest error ends here, a missing sign-in and an empty host list included, and
    // reaches the caller under this one code.
    out.Error = std::make_shared<APIError>(APIError{"unreachable", "unreachable", {}});
    return out;
  }
  if (res->status < 200 || res->status > 299) {
    out.Error = std::make_shared<APIError>(ParseAPIError(res->status, res->body));
    return out;
  }
  NameResult decoded;
  // The name in the server's answer wins. An answer that does not decode or has no name still
  // counts as success and falls back to the name that was sent.
  if (json::Unmarshal(res->body, &decoded) || decoded.Name.empty()) decoded.Name = trimmed;
  ScheduleRefresh();
  return decoded;
}

}  // namespace velkor::coordinator
