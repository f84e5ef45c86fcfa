#include "cmd/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "json/json.h"
#include "json/scanner.h"
#include "option/entry.h"
#include "option/excerpt.h"
#include "option/log.h"

namespace velkor::cmd {

namespace ex = common::exceptions;

void JSONDescribe(json::Record<ConfigFile>& r) {
  using T = ConfigFile;
  r.Field("Log", &T::Log, "log,omitempty");
  r.Field("DNS", &T::DNS, "dns,omitempty");
  r.Field("Endpoints", &T::Endpoints, "endpoints,omitempty");
  r.Field("Inbounds", &T::Inbounds, "inbounds,omitempty");
  r.Field("Outbounds", &T::Outbounds, "outbounds,omitempty");
  r.Field("Route", &T::Route, "route,omitempty");
  r.Field("Services", &T::Services, "services,omitempty");
}

namespace {

// "line L, column C" of byte offset at; columns count characters, not
// bytes, as editors do.
std::string PositionOf(std::string_view text, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < std::min(at, text.size()); i++) {
    unsigned char c = text[i];
    if (c == '\n') {
      line++;
      column = 1;
    } else if ((c & 0xc0) != 0x80) {
      column++;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The position of the byte a syntax error stopped at (the end of the text
// when it ended too early).
std::string Position(std::string_view text, const json::SyntaxError& err) {
  size_t offset = err.Offset() > 0 ? static_cast<size_t>(err.Offset()) : 0;
  size_t at = err.Text() == "unexpected end of JSON input" ? offset : offset - (offset > 0);
  return PositionOf(text, std::min(at, text.size()));
}

bool IsNull(std::string_view text) {
  const char* space = " \t\r\n";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return false;
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1) == "null";
}

// A decode error quotes the offending text, which may be megabytes long:
// the message keeps its start.
constexpr size_t kErrorTextLimit = 1024;

Error Bounded(Error err) {
  std::string text = err.Text();
  if (text.size() <= kErrorTextLimit) return err;
  return ex::New(option::Excerpt(text, kErrorTextLimit));
}

// The length of the UTF-8 sequence at text[i] (shortest form, no surrogate
// halves, at most U+10FFFF), or 0 when it is none.
size_t UTF8Length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  const auto cont = [&](size_t k) { return (at(k) & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned c1 = at(1);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f)) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned c1 = at(1);
    if ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f)) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// What the codec would pass without a word: bytes that are not UTF-8 (it
// reads them as U+FFFD, so a tag or a path silently becomes another) and a
// NUL written as an escape inside a string (which cuts a name or a path
// short where it reaches the system). Both are refused where they stand.
Error CheckText(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const size_t n = UTF8Length(text, i);
    if (n == 0) return ex::New("decode config: ", PositionOf(text, i), ": the text is not UTF-8");
    const char c = text[i];
    if (in_string && c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'u' && i + 6 <= text.size() && text.substr(i + 2, 4) == "0000") {
        return ex::New("decode config: ", PositionOf(text, i), ": a string holds a NUL character (\\u0000)");
      }
      i += 2;  // the escaped character is never the string's end
      continue;
    }
    if (c == '"') in_string = !in_string;
    i += n;
  }
  return {};
}

}  // namespace

Result<option::EngineOptions> ReadConfig(const runtime::Context& ctx, std::string_view text) {
  if (Error err = CheckText(text)) return err;
  ConfigFile file;
  if (Error err = json::UnmarshalContextDisallowUnknownFields(option::WithStrictEntries(ctx), text, &file)) {
    // Only the document's own syntax error: its offset is in this text.
    if (const auto* syntax = dynamic_cast<const json::SyntaxError*>(err.Impl())) {
      return Bounded(ex::Cause(err, "decode config: ", Position(text, *syntax)));
    }
    return Bounded(ex::Cause(err, "decode config"));
  }
  // `null` decodes into nothing at all; an engine without a configuration
  // is not what anyone meant to start.
  if (IsNull(text)) return ex::New("decode config: the configuration is null, not an object");
  option::EngineOptions options;
  options.Log = std::move(file.Log);
  options.DNS = std::move(file.DNS);
  options.Endpoints = std::move(file.Endpoints);
  options.Inbounds = std::move(file.Inbounds);
  options.Outbounds = std::move(file.Outbounds);
  options.Route = std::move(file.Route);
  options.Services = std::move(file.Services);
  options.RunContext = ctx;
  return options;
}

Result<std::string> ReadConfigText(const std::string& path, size_t max_size) {
  // Non-blocking, so that a FIFO given as the file cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ex::Errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ex::Errno(errno);
  if (S_ISDIR(st.st_mode)) return ex::New("is a directory, not a configuration file");
  // Devices and pipes can be endless (/dev/zero): only regular files.
  if (!S_ISREG(st.st_mode)) return ex::New("not a regular file");
  auto too_large = [max_size] {
    return ex::New("larger than the limit of ", static_cast<uint64_t>(max_size), " bytes");
  };
  if (static_cast<uint64_t>(st.st_size) > max_size) return too_large();
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  // The file may grow while it is read: one byte past the limit is enough
  // to refuse it.
  for (;;) {
    if (have == text.size()) {
      if (text.size() > max_size) return too_large();
      text.resize(std::min(max_size + 1, std::max<size_t>(text.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ex::Errno(errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  return text;
}

Result<std::string> ReadTokenFile(const std::string& path) {
  auto text = ReadConfigText(path, 64 * 1024);
  if (!text.Ok()) return ex::Cause(text.Err(), "read token file ", path);
  std::string& t = *text;
  const char* space = " \t\r\n";
  size_t begin = t.find_first_not_of(space);
  if (begin == std::string::npos) return ex::New("token file ", path, " is empty");
  std::string token = t.substr(begin, t.find_last_not_of(space) - begin + 1);
  // A header value cannot carry these, and a second word is no part of a
  // token: a file holding either is not a token as it stands.
  for (unsigned char c : token) {
    if (c <= 0x20 || c == 0x7f) {
      return ex::New("token file ", path, " holds white space or control characters inside the token");
    }
  }
  return token;
}

Result<option::EngineOptions> ReadConfigFile(const runtime::Context& ctx, const std::string& path,
                                             size_t max_size) {
  auto text = ReadConfigText(path, max_size);
  if (!text.Ok()) return ex::Cause(text.Err(), "read config ", path);
  return ReadConfig(ctx, *text);
}

}  // namespace velkor::cmd
