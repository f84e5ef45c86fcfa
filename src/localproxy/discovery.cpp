// Upstream discovery: TXT names per channel and domain, asked in parallel
// through a chain of resolvers; the answers are merged in name order, made
// trustworthy (an unauthenticated answer must not send the front end's
// credentials elsewhere), and probed one after another.
#include "localproxy/discovery.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "common/http/transport.h"
#include "common/metadata/addr.h"
#include "common/netip/addr.h"
#include "common/socket/socket.h"
#include "dns/message/types.h"
#include "localproxy/url.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::localproxy {

namespace ex = common::exceptions;
using dns::message::Msg;

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// The first occurrence keeps its place, so callers can rely on order as preference. Empty strings
// are what normalizeAPIBase gives for unusable input, and they are dropped here.
void AppendUnique(std::vector<std::string>& out, const std::string& v) {
  if (v.empty()) return;
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Looks at the text alone: "localhost" or a literal loopback address. Other names are not
// resolved, even if they would lead to loopback.
bool IsLoopbackHost(const std::string& hostname) {
  if (hostname == "localhost") return true;
  auto a = common::netip::ParseAddr(hostname);
  return a.Ok() && a.Value().IsLoopback();
}

int64_t Ms(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The DNS library's default read time-out.
constexpr auto kExchangeTimeout = std::chrono::seconds(2);

// Sends the query once and waits for the answer with its id. The deadline is set once for the
// whole exchange, so datagrams that are skipped do not extend it.
Result<Msg> ExchangeUDP(const runtime::Context& ctx, const common::socket::Address& to, const Msg& query) {
  auto packed = query.Pack();
  if (!packed.Ok()) return packed.Err();
  auto sock = common::socket::DialUDP(to);
  if (!sock.Ok()) return sock.Err();
  auto s = sock.Value();
  // Closing the socket is what wakes a blocked Read when the context ends. The callback holds its
  // own reference, so the socket outlives it.
  auto stop = runtime::AfterFunc(ctx, [s] { (void)s->Close(); });
  struct Stop {
    std::function<bool()>& f;
    std::shared_ptr<common::socket::UDPConn> s;
    ~Stop() {
      // Unregisters the context's callback before closing, on every way out of the function.
      f();
      (void)s->Close();
    }
  } guard{stop, s};
  (void)s->SetDeadline(runtime::SystemClock().Now() + kExchangeTimeout);
  auto w = s->Write(common::io::ConstBytes(packed.Value().data(), packed.Value().size()));
  if (w.err) return w.err;
  std::vector<uint8_t> buf(65535);
  // Datagrams that do not decode or carry another id are passed over, up to 16 in all, so a stream
  // of them cannot hold the loop.
  for (int i = 0; i < 16; i++) {
    auto r = s->Read(common::io::Bytes(buf.data(), buf.size()));
    // After a cancellation the read fails only because the socket was closed, so the context's
    // error is reported as the real cause.
    if (r.err) return ctx.Err() ? ctx.Err() : r.err;
    Msg answer;
    if (answer.Unpack(common::io::ConstBytes(buf.data(), r.n))) continue;
    if (answer.Hdr.Id != query.Hdr.Id) continue;  // not ours
    return answer;
  }
  return ex::New("dns: no matching answer");
}

// Used when the UDP answer was truncated. Dialling and the exchange each get their own
// kExchangeTimeout, so together they may take about four seconds.
Result<Msg> ExchangeTCP(const runtime::Context& ctx, const common::socket::Address& to, const Msg& query) {
  auto packed = query.Pack();
  if (!packed.Ok()) return packed.Err();
  auto conn = common::socket::DialTCP(to, runtime::SystemClock().Now() + kExchangeTimeout);
  if (!conn.Ok()) return conn.Err();
  auto c = conn.Value();
  auto stop = runtime::AfterFunc(ctx, [c] { (void)c->Close(); });
  struct Stop {
    std::function<bool()>& f;
    std::shared_ptr<common::socket::StreamConn> c;
    ~Stop() {
      f();
      (void)c->Close();
    }
  } guard{stop, c};
  (void)c->SetDeadline(runtime::SystemClock().Now() + kExchangeTimeout);
  // DNS over TCP puts a two-byte length, high byte first, before each message: a query of 300
  // bytes starts with 1 and 44. Both go out in one buffer.
  std::vector<uint8_t> out(2 + packed.Value().size());
  out[0] = static_cast<uint8_t>(packed.Value().size() >> 8);
  out[1] = static_cast<uint8_t>(packed.Value().size());
  std::copy(packed.Value().begin(), packed.Value().end(), out.begin() + 2);
  auto w = c->Write(common::io::ConstBytes(out.data(), out.size()));
  if (w.err) return w.err;
  // TCP may deliver the message in pieces, so this reads until n bytes are there. An error that
  // comes along with bytes is passed over; they are counted, and another Read follows only if more
  // are needed.
  auto read_full = [&](uint8_t* p, size_t n) -> Error {
    size_t got = 0;
    while (got < n) {
      auto r = c->Read(common::io::Bytes(p + got, n - got));
      if (r.err && r.n == 0) return ctx.Err() ? ctx.Err() : r.err;
      got += r.n;
    }
    return {};
  };
  uint8_t len[2];
  if (Error err = read_full(len, 2)) return err;
  std::vector<uint8_t> body((size_t(len[0]) << 8) | len[1]);
  if (Error err = read_full(body.data(), body.size())) return err;
  Msg answer;
  if (Error err = answer.Unpack(common::io::ConstBytes(body.data(), body.size()))) return err;
  return answer;
}

Msg TXTQuery(const std::string& name) {
  Msg q;
  q.SetQuestion(name, dns::message::TypeTXT);
  q.Hdr.RecursionDesired = true;
  uint16_t id = 0;
  // A random id for each query; ExchangeUDP uses it to tell the answer from other datagrams.
  arc4random_buf(&id, sizeof id);
  q.Hdr.Id = id;
  return q;
}

std::string Fqdn(const std::string& name) { return !name.empty() && name.back() == '.' ? name : name + "."; }

}  // namespace

// Finds the tag at the end of the version or followed by a dot: "1.4.0-beta" and "1.4.0-Beta.2"
// both give "beta", while "1.4.0-betamax" gives "prod". With several tags the order of the list
// decides, not their place in the version.
std::string channelName(std::string_view version) {
  std::string v = Trim(version);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ch : {"alpha", "beta", "dev"}) {
    std::string tag = std::string("-") + ch;
    if (EndsWith(v, tag) || v.find(tag + ".") != std::string::npos) return ch;
  }
  return "prod";
}

std::vector<std::string> channelDomains(std::string_view version, const std::vector<std::string>& domains) {
  std::string channel = channelName(version);
  std::vector<std::string> out;
  for (const auto& d : domains) out.push_back(channel + "." + d);
  return out;
}

std::string normalizeAPIBase(std::string_view text) {
  std::string s(text);
  if (!s.empty() && s.back() == '/') s.pop_back();
  s = Trim(s);
  if (s.empty()) return {};
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = ParseURL(s);
  if (!u || u->host.empty()) return {};
  u->path.clear();
  u->query.clear();
  u->fragment.clear();
  std::string out = u->String();
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string> parseTXTEndpoints(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    size_t start = 0;
    // The bound includes the size itself, so the piece after a last comma is visited too; start
    // then passes the size and the loop ends. Empty pieces, as in "a.com,,b.com", normalise to
    // nothing and add no entry.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      AppendUnique(out, normalizeAPIBase(std::string_view(text).substr(start, comma - start)));
      start = comma + 1;
    }
  }
  return out;
}

std::vector<std::string> txtAnswerEndpoints(const Msg* answer) {
  // A failure code such as "no such name" counts as an answer without endpoints, not as an error.
  if (!answer || answer->Hdr.Rcode != 0) return {};
  std::vector<std::string> texts;
  for (const auto& rr : answer->Answer) {
    if (rr.Hdr.Rrtype != dns::message::TypeTXT) continue;
    auto* txt = rr.As<dns::message::TXT>();
    if (!txt) continue;
    std::string joined;
    // One TXT string holds at most 255 bytes, so a long list is spread over several and may break
    // inside a name. They are joined without a separator before the commas are looked for.
    for (const auto& part : txt->Txt) joined += part;
    texts.push_back(std::move(joined));
  }
  return parseTXTEndpoints(texts);
}

bool trustedTXTBase(const std::string& base, const std::vector<std::string>& domains, bool dev) {
  auto u = ParseURL(base);
  if (!u) return false;
  std::string host = u->Hostname();
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (dev && (u->scheme == "http" || u->scheme == "https") && IsLoopbackHost(host)) return true;
  if (u->scheme != "https" && !(dev && u->scheme == "http")) return false;
  for (std::string d : domains) {
    for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == d || EndsWith(host, "." + d)) return true;
  }
  return false;
}

Result<std::vector<std::string>> lookupTXTServer(const runtime::Context& ctx, const std::string& resolver,
                                                 const std::string& name) {
  auto socks = common::metadata::ParseSocksaddr(resolver);
  auto to = common::socket::FromSocksaddr(socks);
  if (!to.Ok()) return to.Err();
  Msg q = TXTQuery(Fqdn(name));
  auto answer = ExchangeUDP(ctx, to.Value(), q);
  if (!answer.Ok()) return answer.Err();
  // A truncated answer lacks records, so it is not used even in part: the same query is asked
  // again over TCP, and a failure there is the result.
  if (answer.Value().Hdr.Truncated) {
    auto full = ExchangeTCP(ctx, to.Value(), q);
    if (!full.Ok()) return full.Err();
    return txtAnswerEndpoints(&full.Value());
  }
  return txtAnswerEndpoints(&answer.Value());
}

Result<std::vector<std::string>> lookupTXTSystem(const std::string& name) {
  // Each call has its own resolver state, so lookups running in parallel do not share one.
  struct __res_state state {};
  if (res_ninit(&state) != 0) return ex::New("lookup ", name, ": resolver unavailable");
  std::vector<uint8_t> buf(65535);
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_txt, buf.data(), static_cast<int>(buf.size()));
  // Read before res_nclose, while the state is still valid.
  int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    // A name that does not exist or has no TXT records is a valid empty answer; other failures are
    // errors.
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return std::vector<std::string>{};
    return ex::New("lookup ", name, ": ", herr == TRY_AGAIN ? "server misbehaving" : "no answer");
  }
  Msg answer;
  if (Error err = answer.Unpack(common::io::ConstBytes(buf.data(), static_cast<size_t>(n)))) return err;
  answer.Hdr.Rcode = 0;  // the system resolver answered: its records count
  return txtAnswerEndpoints(&answer);
}

// Builds the lookup chain: the router if there is one, then the configured resolver, then the
// system's. The values it needs are copied into the closure, so options need not outlive it.
TXTLookup lookupTXTCDNs(std::shared_ptr<adapter::DNSRouter> router, const DiscoveryOptions& options) {
  return [router, resolver = options.resolver, system = options.use_system_resolver](
             const runtime::Context& ctx, const std::string& name) -> Result<std::vector<std::string>> {
    const std::string fq = Fqdn(name);
    if (router) {
      auto answer = router->Exchange(ctx, TXTQuery(fq), adapter::DNSQueryOptions{});
      // Any answer ends the chain, even one without endpoints; only a failed exchange goes on to
      // the next resolver.
      if (answer.Ok()) return txtAnswerEndpoints(&answer.Value());
    }
    auto direct = lookupTXTServer(ctx, resolver, fq);
    if (direct.Ok() || !system) return direct;
    // This step takes no context, so it can run on after the caller's time limit.
    return lookupTXTSystem(fq);
  };
}

// Asks all names at once and collects the answers until each has come, the timer fires or the
// context ends. Endpoints that fail trustedTXTBase are dropped. If none is left, the result is the
// first channel name itself as a base, with the errors gathered.
Discovered channelEndpoints(const runtime::Context& ctx, const TXTLookup& lookup, const std::string& version,
                            const DiscoveryOptions& options) {
  const auto names = channelDomains(version, options.domains);
  const bool dev = channelName(version) == "dev";
  // The fallback at the end takes names.front(), so an empty list has to leave here.
  if (names.empty()) return {};
  struct Answer {
    size_t index = 0;
    std::vector<std::string> endpoints;
    Error err;
  };
  auto& clock = runtime::ClockFrom(ctx);
  // One limit covers all the lookups together, not each in turn.
  auto [lookup_ctx, cancel] = runtime::WithTimeout(ctx, options.txt_limit, &clock);
  // Room for every answer: a late task never blocks.
  auto answers = std::make_shared<runtime::Chan<Answer>>(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    runtime::Go(
        [answers, lookup, lookup_ctx = lookup_ctx, name = names[i], i] {
          auto r = lookup(lookup_ctx, name);
          Answer a;
          a.index = i;
          if (r.Ok()) a.endpoints = r.Value();
          else a.err = r.Err();
          (void)answers->TrySend(a);
        },
        {.name = "txt-lookup"});
  }
  std::vector<std::vector<std::string>> by_index(names.size());
  std::vector<Error> errors;
  bool any = false;
  // Waits on its own besides the context, since a lookup that does not heed cancellation would
  // otherwise hold the loop.
  auto timer = runtime::Timer::New(clock, options.txt_limit);
  for (size_t got = 0; got < names.size();) {
    std::optional<Answer> a;
    std::optional<runtime::MonoTime> fired;
    runtime::RecvCase<Answer> on_answer(*answers, a);
    runtime::RecvCase<runtime::MonoTime> on_timer(timer->C(), fired);
    runtime::SignalCase on_done(ctx.Done());
    // The result is the position in this list: 0 for an answer, 1 for the timer, 2 for the
    // context.
    int which = runtime::Select({&on_answer, &on_timer, &on_done});
    if (which == 1) {
      errors.push_back(ex::New("TXT lookup timed out"));
      break;
    }
    if (which == 2) {
      errors.push_back(ctx.Err());
      break;
    }
    got++;
    if (!a) continue;
    std::vector<std::string> kept;
    for (const auto& e : a->endpoints) {
      if (trustedTXTBase(e, options.domains, dev)) kept.push_back(e);
    }
    if (a->err) errors.push_back(a->err);
    // The first trusted endpoints shorten the wait for the others, and later ones do not extend
    // it. With after_first at 300 ms and a first answer at 200 ms, collecting ends by about 500
    // ms.
    if (!kept.empty() && !any) {
      any = true;
      timer->Reset(options.after_first);
    }
    // Stored by the name's place, so the merged order does not depend on which resolver was
    // quicker.
    by_index[a->index] = std::move(kept);
  }
  timer->Stop();
  // Tells lookups that are still running to stop; their answers are no longer read.
  cancel();
  Discovered out;
  // One name with trusted endpoints is enough, and errors from the others are then not reported.
  if (any) {
    for (const auto& list : by_index) {
      for (const auto& e : list) AppendUnique(out.list, e);
    }
    return out;
  }
  out.list = {normalizeAPIBase(names.front())};
  if (!errors.empty()) out.err = ex::Errors(errors);
  return out;
}

// The extra bases come first and so are probed first; one that was also discovered keeps its
// earlier place.
std::vector<std::string> upstreamCandidates(const std::vector<std::string>& extra,
                                            const std::vector<std::string>& discovered) {
  std::vector<std::string> out;
  for (const auto& e : extra) AppendUnique(out, normalizeAPIBase(e));
  for (const auto& e : discovered) AppendUnique(out, normalizeAPIBase(e));
  return out;
}

std::vector<std::string> endpointHostnames(const std::vector<std::string>& bases) {
  std::vector<std::string> out;
  for (const auto& b : bases) {
    auto u = ParseURL(b);
    if (!u || u->Hostname().empty()) continue;
    // A base on port 443 gives the bare host, and the next line takes the brackets off an IPv6
    // literal: "[::1]" becomes "::1".
    std::string host = u->port == "443" ? u->host : u->Host();
    if (u->port == "443" && host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    AppendUnique(out, host);
  }
  return out;
}

bool probeURL(const runtime::Context& ctx, const std::string& base, const DiscoveryOptions& options) {
  // A probe given in the options replaces the network request entirely.
  if (options.probe) return options.probe(base);
  auto u = ParseURL(base);
  if (!u || u->scheme.empty() || u->host.empty()) return false;
  common::http::TransportOptions t;
  t.roots = options.roots;
  common::http::Transport transport(t);
  auto [probe_ctx, cancel] = runtime::WithTimeout(ctx, options.probe_limit);
  common::http::ClientRequest req;
  req.method = "GET";
  req.scheme = u->scheme;
  req.host = u->Host();
  std::string path = u->path;
  // Avoids a double slash: "/v1" and "/v1/" both ask for "/v1/", and an empty path asks for "/".
  if (!path.empty() && path.back() == '/') path.pop_back();
  req.target = path + "/";
  auto res = transport.RoundTrip(probe_ctx, req);
  cancel();
  // Even a 404 shows that the server is up and answering; only a failed request or a status of 500
  // and above counts against it.
  return res.Ok() && res.Value().status < 500;
}

// Candidates are probed in turn and the first good one ends the search, so the worst case is one
// probe limit for each candidate.
Discovered DiscoverUpstream(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                            const std::string& version, const std::vector<std::string>& extra,
                            const DiscoveryOptions& options) {
  auto began = runtime::SystemClock().Now();
  Discovered found = channelEndpoints(ctx, lookupTXTCDNs(router, options), version, options);
  std::printf("startup: proxy upstreams (DNS) %lldms\n", static_cast<long long>(Ms(runtime::SystemClock().Now() - began)));
  auto candidates = upstreamCandidates(extra, found.list);
  for (size_t i = 0; i < candidates.size(); i++) {
    auto t0 = runtime::SystemClock().Now();
    bool ok = probeURL(ctx, candidates[i], options);
    std::printf("startup: probe %s %lldms ok=%s\n", candidates[i].c_str(),
                static_cast<long long>(Ms(runtime::SystemClock().Now() - t0)), ok ? "true" : "false");
    if (ok) {
      // Moves the good candidate to the front and keeps the order of the rest: with b good, a, b,
      // c becomes b, a, c. If no probe succeeds, the list stays as it was and is still returned.
      std::rotate(candidates.begin(), candidates.begin() + static_cast<long>(i), candidates.begin() + static_cast<long>(i) + 1);
      break;
    }
  }
  std::fflush(stdout);
  return {candidates, found.err};
}

// Takes the same discovered endpoints but returns host names, without extra bases and without
// probing.
Discovered DiscoverCoordinatorHosts(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                                    const std::string& version, const DiscoveryOptions& options) {
  Discovered found = channelEndpoints(ctx, lookupTXTCDNs(router, options), version, options);
  return {endpointHostnames(found.list), found.err};
}

}  // namespace velkor::localproxy
