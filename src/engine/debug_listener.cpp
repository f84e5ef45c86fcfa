// A minimal HTTP/1.1 server for the debug routes: one request per
// connection, answered and closed. The CPU profile comes from the profiling
// library (cpu_profile.h), symbols from the loaded objects' own tables
// (symbols.h); the execution trace has no equivalent here and answers 501. The accept task and each connection's
// task hold the server; Close closes the listener and every open
// connection, which wakes their tasks.
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "common/socket/socket.h"
#include "engine/cpu_profile.h"
#include "engine/debug.h"
#include "engine/debug_listener.h"
#include "engine/symbols.h"
#include "humanize/humanize.h"
#include "log/log.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::engine {

namespace ex = common::exceptions;
using common::socket::StreamConn;
using common::socket::TCPListener;

namespace {

constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxBody = 64 << 10;  // a symbol request's addresses
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 3600;

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string location;
  std::string disposition;
  bool release_memory = false;
};

Response Status(int status, std::string reason, std::string body = "") {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// A number from /proc/self/status ("Threads:", "VmStk:" in kB).
uint64_t ProcStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Byte counts in units of 1,024.
std::string MemoryText(uint64_t bytes) {
  return humanize::HumanateBytes(bytes, 1024, {"B", "kB", "MB", "GB", "TB", "PB", "EB"});
}

Response Memory() {
  struct mallinfo2 mi = ::mallinfo2();
  uint64_t threads = ProcStatus("Threads:");
  if (threads < 1) threads = 1;
  Response r;
  r.content_type = "application/json";
  // Keys in this order, two blanks of indent, a line feed at the end.
  r.body = "{\n  \"heap\": " + Quote(MemoryText(mi.uordblks)) +
           ",\n  \"stack\": " + Quote(MemoryText(ProcStatus("VmStk:") * 1024)) +
           ",\n  \"idle\": " + Quote(MemoryText(mi.fordblks)) +
           ",\n  \"threads\": " + std::to_string(threads) + ",\n  \"rss\": -1\n}\n";
  return r;
}

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A query parameter's value, or nothing.
std::optional<std::string_view> Param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

Response Profile(std::string_view query, runtime::Signal& closing) {
  int seconds = kDefaultProfileSeconds;
  if (auto given = Param(query, "seconds")) {
    int n = 0;
    auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), n);
    if (ec != std::errc() || end != given->data() + given->size() || n <= 0 || n > kMaxProfileSeconds) {
      return Status(400, "Bad Request", "bad seconds: " + std::string(*given) + "\n");
    }
    seconds = n;
  }
  auto profile = CPUProfile(std::chrono::seconds(seconds), closing);
  if (!profile.Ok()) return Status(500, "Internal Server Error", "Could not enable CPU profiling: " + profile.Err().Text() + "\n");
  Response r;
  r.content_type = "application/octet-stream";
  r.body = std::move(profile).Value();
  r.disposition = "attachment; filename=\"profile\"";
  return r;
}

struct Request {
  std::string_view method, path, query, body;
};

Response Route(const Request& req, runtime::Signal& closing) {
  constexpr std::string_view kPrefix = "/debug";
  const std::string_view method = req.method, path = req.path;
  if (path.substr(0, kPrefix.size()) != kPrefix) return Status(404, "Not Found", "404 page not found\n");
  std::string_view rest = path.substr(kPrefix.size());
  if (rest == "/gc" || rest == "/memory") {
    if (method != "GET") return Status(405, "Method Not Allowed");
    if (rest == "/memory") return Memory();
    Response r = Status(204, "No Content");
    r.release_memory = true;
    return r;
  }
  if (rest == "/pprof") {
    Response r = Status(301, "Moved Permanently");
    r.location = std::string(path) + "/";
    return r;
  }
  if (rest == "/pprof/") {
    Response r;
    r.content_type = "text/html; charset=utf-8";
    r.body =
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<a href=\"cmdline\">cmdline</a>\n<a href=\"profile\">profile</a>\n<a href=\"symbol\">symbol</a>\n"
        "</body></html>\n";
    return r;
  }
  if (rest == "/pprof/cmdline") return Status(200, "OK", CommandLine());
  if (rest == "/pprof/profile") return Profile(req.query, closing);
  if (rest == "/pprof/symbol") return Status(200, "OK", SymbolAnswer(method == "POST" ? req.body : req.query));
  // The runtime's execution trace (task scheduling, blocking, system calls
  // as one timeline) has no counterpart for this program's threads.
  if (rest == "/pprof/trace") return Status(501, "Not Implemented", "execution traces are not available on Linux\n");
  if (rest.substr(0, 7) == "/pprof/") return Status(404, "Not Found", "Unknown profile\n");
  return Status(404, "Not Found", "404 page not found\n");
}

}  // namespace

std::optional<RequestLine> ParseRequestLine(std::string_view head) {
  size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1, 5) != "HTTP/") return std::nullopt;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  return RequestLine{line.substr(0, sp1), target, query};
}

namespace {

class DebugServer : public std::enable_shared_from_this<DebugServer> {
 public:
  explicit DebugServer(std::shared_ptr<TCPListener> listener) : listener_(std::move(listener)) {}

  void Serve() {
    struct Done {
      runtime::Signal& s;
      ~Done() { s.Fire(); }
    } done{served_};
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn.Ok()) {
        // Our own Close ends serving without a word.
        if (!Closed()) log::Error(ex::Cause(conn.Err(), "serve debug HTTP server"));
        return;
      }
      std::shared_ptr<StreamConn> c = std::move(conn).Value();
      if (!Track(c)) {
        (void)c->Close();
        return;
      }
      runtime::Go([self = shared_from_this(), c] { self->Handle(c); }, {.name = "debug-http"});
    }
  }

  void Close() {
    std::set<std::shared_ptr<StreamConn>> conns;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      conns.swap(conns_);
    }
    closing_.Fire();
    (void)listener_->Close();
    for (const auto& c : conns) (void)c->Close();
    // The socket is released once the accept task has left it; until then
    // the kernel would still take connections.
    served_.Wait();
  }

  std::string Address() const {
    return common::socket::ToSocksaddr(listener_->LocalAddress()).String();
  }

 private:
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool Track(const std::shared_ptr<StreamConn>& c) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    conns_.insert(c);
    return true;
  }
  void Untrack(const std::shared_ptr<StreamConn>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }

  void Handle(const std::shared_ptr<StreamConn>& c) {
    (void)c->SetDeadline(runtime::SystemClock().Now() + kRequestTimeout);
    std::string head;
    uint8_t buf[1024];
    // Bounded by the head limit: every pass adds at least one byte or ends.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
      auto r = c->Read(buf);
      head.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err || r.n == 0) break;
    }
    auto request = ParseRequestLine(head);
    Response resp = Status(400, "Bad Request");
    if (request) {
      std::string body = Body(*c, head);
      resp = Route({request->method, request->path, request->query, body}, closing_);
      // A profile takes its span: the answer gets its own time.
      (void)c->SetDeadline(runtime::SystemClock().Now() + kRequestTimeout);
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    if (!resp.location.empty()) out += "Location: " + resp.location + "\r\n";
    if (!resp.disposition.empty()) out += "Content-Disposition: " + resp.disposition + "\r\n";
    if (resp.status != 204) {
      out += "Content-Type: " + resp.content_type + "\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + resp.body;
    (void)c->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    (void)c->Close();
    Untrack(c);
    // After the answer has gone: hand freed memory back to the system.
    if (resp.release_memory) ::malloc_trim(0);
  }

  // The body after the head, as long as its Content-Length says (at most
  // kMaxBody), with what came with the head.
  static std::string Body(StreamConn& c, const std::string& head) {
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string lower = head.substr(0, end);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return {};
    size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    length = std::min(length, kMaxBody);
    std::string body = head.substr(end + 4, length);
    uint8_t buf[4096];
    // Every pass adds at least one byte or ends.
    while (body.size() < length) {
      auto r = c.Read(std::span<uint8_t>(buf, std::min(sizeof buf, length - body.size())));
      body.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err || r.n == 0) break;
    }
    return body;
  }

  const std::shared_ptr<TCPListener> listener_;
  runtime::Signal closing_;  // fired by Close: a running profile ends
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<StreamConn>> conns_;
  runtime::Signal served_;
};

// Only New's thread touches the slot.
std::shared_ptr<DebugServer>& Slot() {
  static std::shared_ptr<DebugServer> slot;
  return slot;
}

// The listener serves memory figures and profiles to whoever reaches it,
// so it listens on loopback only.
Result<common::socket::Address> LoopbackAddress(const std::string& listen) {
  common::metadata::Socksaddr s = common::metadata::ParseSocksaddr(listen);
  if (s.Fqdn == "localhost") return common::socket::Address::Loopback4(s.Port);
  if (!s.Addr.IsValid() || !s.Addr.IsLoopback()) {
    return ex::New("debug listen address is not a loopback address: ", listen);
  }
  return common::socket::Address::Parse(s.Addr.String(), s.Port);
}

}  // namespace

void ApplyDebugListenOption(const std::string& listen) {
  if (auto old = std::exchange(Slot(), nullptr)) old->Close();
  if (listen.empty()) return;
  auto address = LoopbackAddress(listen);
  if (!address.Ok()) {
    log::Error(ex::Cause(address.Err(), "serve debug HTTP server"));
    return;
  }
  auto listener = common::socket::ListenTCP(*address);
  if (!listener.Ok()) {
    log::Error(ex::Cause(listener.Err(), "serve debug HTTP server"));
    return;
  }
  auto server = std::make_shared<DebugServer>(std::move(listener).Value());
  Slot() = server;
  runtime::Go([server] { server->Serve(); }, {.name = "debug-serve"});
}

std::string DebugListenAddress() {
  auto server = Slot();
  return server ? server->Address() : std::string();
}

}  // namespace velkor::engine
