/*
 * Answers DNS queries the way the host's own resolver would, using the servers of its network
 * adapters. Transport::Exchange looks in the hosts file, takes a snapshot of the resolver
 * configuration, expands the name with the search list and asks the servers, either racing names
 * and servers or going through them in turn. ResolverConfig rereads the settings at intervals and
 * swaps in a new object, so a running query keeps the snapshot it started with. FallbackTransport
 * wraps this and passes queries to the system's resolver functions when Start finds a platform
 * interface and a "tun" inbound.
 */
#include "dns/transport/local/local.h"

#include <arpa/nameser.h>
#include <net/if.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <bit>
#include <charconv>

#include "common/exceptions/exceptions.h"
#include "dns/message_util.h"
#include "dns/transport/tcp.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "service/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/monitor/monitor.h"

namespace velkor::dns::transport::local {

namespace exceptions = common::exceptions;
namespace winipcfg = tun::internal::winipcfg;

namespace {

constexpr runtime::Duration kReloadInterval = std::chrono::seconds(5);
// Given to records made here from the hosts file or the system resolver, in place of any TTL of
// their own.
constexpr uint32_t kLocalTTL = 600;
// The UDP answer size announced to servers; the receive buffer is larger, so a bigger datagram is
// still read whole.
constexpr uint16_t kEDNSSize = 1232;

// Expects a name with its final dot, which is cut before the comparison. "Abc.ONION." matches,
// while "onion." is too short to hold a label before the suffix.
bool EndsWithOnion(std::string_view absolute) {
  std::string_view n = absolute.substr(0, absolute.size() - 1);
  if (n.size() < 6) return false;
  std::string tail(n.substr(n.size() - 6));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".onion";
}

// The word must start with key. "ndots:20" is cut to the upper bound 15, while "ndots:",
// "ndots:2x" and a number too big for int keep the fallback.
int OptionValue(std::string_view word, std::string_view key, int low, int high, int fallback) {
  std::string_view v = word.substr(key.size());
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return fallback;
  return std::clamp(n, low, high);
}

// Results of tasks that may outlive the exchange: the channel has room for
// every one, so a late task never blocks.
using Results = runtime::Chan<Result<Msg>>;

// Waits for one result of n; empty when ctx ended first.
std::optional<Result<Msg>> Next(const runtime::Context& ctx, Results& results) {
  std::optional<Result<Msg>> got;
  runtime::RecvCase<Result<Msg>> recv(results, got);
  runtime::SignalCase done(ctx.Done());
  // Index 1 is the position of done in the list, so an empty result means ctx ended and the
  // callers report ctx.Err().
  if (runtime::Select({&recv, &done}) == 1) return std::nullopt;
  return got;
}

}  // namespace

const Error& ErrNoCandidates() {
  static const Error err = exceptions::New("no candidate names");
  return err;
}

// Lists the absolute names to try, in order. With ndots 1 and search "lan", "nas" gives "nas.lan."
// then "nas.", while "a.b" gives "a.b." then "a.b.lan.". A name that already ends in a dot gets no
// suffix. Too long a name or one under .onion gives an empty list, which Exchange reports as an
// error.
std::vector<std::string> DNSConfig::NameList(std::string_view name) const {
  bool rooted = !name.empty() && name.back() == '.';
  // The limit is 254 characters with the final dot, hence 253 without it.
  if (name.size() > 254 || (name.size() == 254 && !rooted)) return {};
  if (rooted) {
    if (EndsWithOnion(name)) return {};
    return {std::string(name)};
  }
  int dots = static_cast<int>(std::count(name.begin(), name.end(), '.'));
  std::string absolute = std::string(name) + ".";
  std::vector<std::string> out;
  auto add = [&](std::string candidate) {
    if (!EndsWithOnion(candidate)) out.push_back(std::move(candidate));
  };
  if (dots >= ndots) add(absolute);
  for (const auto& suffix : search) {
    std::string s = suffix;
    if (s.empty()) continue;
    if (s.back() != '.') s += '.';
    std::string candidate = absolute + s;
    // A suffix that makes the name too long is skipped, and the other candidates are still tried.
    if (candidate.size() <= 254) add(std::move(candidate));
  }
  if (dots < ndots) add(absolute);
  return out;
}

// Words are applied in order, so a later one overrides an earlier one; unknown words are ignored
// and bad numbers keep the present value.
void ApplyOptions(DNSConfig& config, const std::vector<std::string>& options) {
  for (const std::string& w : options) {
    std::string_view word = w;
    if (word.starts_with("ndots:")) {
      config.ndots = OptionValue(word, "ndots:", 0, 15, config.ndots);
    } else if (word.starts_with("timeout:")) {
      config.timeout = std::chrono::seconds(
          OptionValue(word, "timeout:", 1, 30, static_cast<int>(config.timeout / std::chrono::seconds(1))));
    } else if (word.starts_with("attempts:")) {
      config.attempts = OptionValue(word, "attempts:", 1, 5, config.attempts);
    } else if (word == "rotate") {
      config.rotate = true;
    } else if (word == "single-request" || word == "single-request-reopen") {
      // Makes Exchange try the candidate names one after another instead of all at once.
      config.single_request = true;
    } else if (word == "use-vc" || word == "usevc" || word == "tcp") {
      config.use_tcp = true;
    } else if (word == "trust-ad") {
      config.trust_ad = true;
    } else if (word == "no-reload") {
      config.no_reload = true;
    }
  }
}

// Servers come from the adapters, while the search list and options come from resolv_conf. If that
// file cannot be read, the defaults of DNSConfig stand and the servers are still used.
std::shared_ptr<DNSConfig> ReadConfig(const runtime::Context& ctx, const std::string& resolv_conf) {
  auto config = std::make_shared<DNSConfig>();
  std::string own;
  if (auto network = service::FromContext<adapter::NetworkManager>(ctx)) {
    if (auto monitor = network->InterfaceMonitor()) own = monitor->MyInterface();
  }
  // Include prefixes and gateways.
  if (auto list = winipcfg::GetAdaptersAddresses(winipcfg::AFUnspec, 0x90); list.Ok()) {
    for (const auto* a : list->adapters) {
      // Adapters that are down, are tunnels or have no gateway are passed over, so their DNS
      // servers are not asked.
      if (a->OperStatus != winipcfg::IfOperStatusUp || a->IfType_ == winipcfg::IfTypeTunnel ||
          a->FirstGatewayAddress == nullptr) {
        continue;
      }
      char name[IF_NAMESIZE] = {};
      // The name is kept with each server for DialerFor to bind to, so an adapter without one is
      // skipped, as is the interface the monitor reports as its own.
      if (if_indextoname(a->IfIndex, name) == nullptr || (!own.empty() && own == name)) continue;
      for (auto* s = a->FirstDNSServerAddress; s != nullptr; s = s->Next) {
        if (s->Address.Sockaddr == nullptr) continue;
        common::netip::Addr addr = s->Address.Sockaddr->Addr();
        if (!addr.IsValid()) continue;
        if (addr.Is4()) {
          config->servers.push_back({addr.String() + ":53", name});
        } else {
          auto b = addr.As16();
          if (b[0] == 0xfe && b[1] == 0xc0) continue;  // the site-local defaults
          // The zone is dropped from the address, since the interface is carried in the second
          // field.
          config->servers.push_back({"[" + addr.WithZone("").String() + "]:53", name});
        }
      }
    }
  }
  // Keeps the server list from ever being empty. The blank interface makes DialerFor use the plain
  // dialer.
  if (config->servers.empty()) config->servers = {{"127.0.0.1:53", ""}, {"[::1]:53", ""}};
  if (auto conf = winipcfg::ReadResolvConf(resolv_conf); conf.Ok()) {
    config->search = conf->search;
    ApplyOptions(*config, conf->options);
  }
  return config;
}

ResolverConfig::ResolverConfig(ReadFunc read) : read_(std::move(read)) {}

// Returns the object itself, not a copy of it; callers keep it through their own reference while
// TryUpdate may install a new one. TryUpdate must have run once before.
std::shared_ptr<const DNSConfig> ResolverConfig::Current() const {
  std::lock_guard lock(mu_);
  return config_;
}

// The first caller reads the configuration, and others arriving meanwhile wait for it. Later at
// most one task at a time rereads it, and only when the interval has passed; the rest go on with
// the present one.
void ResolverConfig::TryUpdate(const runtime::Context& ctx) {
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  std::call_once(once_, [&] {
    auto config = read_(ctx);
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    last_check_ = clock.Now();
  });
  if (Current()->no_reload) return;
  if (busy_.exchange(true)) return;  // another task is reading
  bool due;
  {
    std::lock_guard lock(mu_);
    due = clock.Now() - last_check_ >= kReloadInterval;
    // Set before reading, so the interval runs from the start of a read: after one at 0 s, a query
    // at 4 s reuses it and one at 5 s reads again.
    if (due) last_check_ = clock.Now();
  }
  if (due) {
    // Reading runs without the mutex, so Current() does not wait for it.
    auto config = read_(ctx);
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  busy_.store(false);
}

// One instance for the whole process, so all transports from NewTransport share a single reload
// schedule.
std::shared_ptr<ResolverConfig> SharedConfig() {
  static auto shared = std::make_shared<ResolverConfig>(
      [](const runtime::Context& ctx) { return ReadConfig(ctx, winipcfg::ResolvConfPath()); });
  return shared;
}

Transport::Transport(const runtime::Context& ctx, TransportAdapter adapter,
                     std::shared_ptr<common::network::Dialer> dialer, std::shared_ptr<hosts::File> hosts,
                     std::shared_ptr<ResolverConfig> config)
    : ctx_(ctx),
      adapter_(std::move(adapter)),
      dialer_(std::move(dialer)),
      hosts_(std::move(hosts)),
      config_(std::move(config)) {}

Result<Msg> Transport::Exchange(const runtime::Context& ctx, const Msg& message) {
  if (message.Question.size() != 1) return exceptions::New("expected one question");
  const auto& question = message.Question[0];
  std::string name = question.Name;
  // The hosts file and NameList get the name without its final dot, so the search list applies to
  // it.
  if (!name.empty() && name.back() == '.') name.pop_back();
  bool address = question.Qtype == message::TypeA || question.Qtype == message::TypeAAAA;
  if (address && hosts_) {
    auto addrs = hosts_->Lookup(name);
    if (!addrs.empty()) return FixedResponse(message.Hdr.Id, question, addrs, kLocalTTL);
  }
  // Must come before Current(), which has nothing to return until the first read is done.
  config_->TryUpdate(ctx);
  auto config = config_->Current();
  auto names = config->NameList(name);
  // Nothing could ever answer: say so now instead of waiting for the deadline.
  if (names.empty()) return exceptions::Cause(ErrNoCandidates(), name);
  // The race is for address queries only, because it counts a reply without addresses as a
  // failure.
  if (!config->single_request && address) return ExchangeParallel(ctx, config, message, names);
  return ExchangeSingleRequest(ctx, config, message, names);
}

// Only an error moves on to the next name. A reply ends the search whatever its response code,
// unlike in ExchangeParallel.
Result<Msg> Transport::ExchangeSingleRequest(const runtime::Context& ctx, const Config& config, const Msg& message,
                                             const std::vector<std::string>& names) {
  Error last;
  for (const auto& name : names) {
    message::Question q{name, message.Question[0].Qtype, message.Question[0].Qclass};
    auto r = TryOneName(ctx, config, q);
    if (r.Ok()) return r;
    last = r.Err();
  }
  return last;
}

// Asks for all candidate names at once and takes the first reply that has addresses, so the order
// of names gives no priority. The error of every name is returned only when all have failed.
Result<Msg> Transport::ExchangeParallel(const runtime::Context& ctx, const Config& config, const Msg& message,
                                        const std::vector<std::string>& names) {
  auto [sub, cancel] = runtime::WithCancel(ctx);
  auto results = std::make_shared<Results>(names.size());
  for (const auto& name : names) {
    message::Question q{name, message.Question[0].Qtype, message.Question[0].Qclass};
    // The task owns the transport, the configuration and the channel through its captures, so it
    // may finish after this call has returned.
    runtime::Go([self = shared_from_this(), sub = sub, config, q, results] {
      auto r = self->TryOneName(sub, config, q);
      // A quick "no such name" for one candidate must not win over a slower candidate that exists,
      // so it is turned into an error.
      if (r.Ok() && r->Hdr.Rcode != message::RcodeSuccess) {
        r = RcodeError(r->Hdr.Rcode);
      } else if (r.Ok() && MessageToAddresses(*r).empty()) {
        r = exceptions::New(q.Name, ": empty result");
      }
      (void)results->Send(std::move(r));
    });
  }
  std::vector<Error> errors;
  Result<Msg> out = exceptions::New("no result");
  for (size_t i = 0; i < names.size(); i++) {
    auto r = Next(ctx, *results);
    if (!r) {
      out = ctx.Err();
      break;
    }
    if (r->Ok()) {
      out = std::move(*r);
      break;
    }
    errors.push_back(r->Err());
    if (errors.size() == names.size()) out = exceptions::Errors(errors);
  }
  // Tells the tasks still asking to stop; their late results go into the channel's free room.
  cancel();
  return out;
}

// The attempts option counts only on the sequential path; the race asks each server once.
Result<Msg> Transport::TryOneName(const runtime::Context& ctx, const Config& config,
                                  const message::Question& question) {
  if (config->servers.size() < 2) return TryOneNameSequential(ctx, config, question);
  return TryOneNameParallel(ctx, config, question);
}

// Goes through the servers up to attempts times: one server and 2 attempts make at most 2
// exchanges. The last error is the one reported.
Result<Msg> Transport::TryOneNameSequential(const runtime::Context& ctx, const Config& config,
                                            const message::Question& question) {
  size_t n = config->servers.size();
  if (n == 0) return exceptions::New(question.Name, ": no servers");
  uint32_t offset = config->rotate ? config->soffset.fetch_add(1) : 0;
  Error last;
  for (int attempt = 0; attempt < config->attempts; attempt++) {
    for (size_t j = 0; j < n; j++) {
      auto r = ExchangeOne(ctx, config, config->servers[(offset + j) % n], question);
      if (r.Ok()) return r;
      last = r.Err();
      // Once ctx has ended, further exchanges could not succeed, so the remaining attempts are
      // dropped.
      if (ctx.Err()) return exceptions::Cause(last, question.Name);
    }
  }
  return exceptions::Cause(last, question.Name);
}

// The first server to reply wins, whatever its response code; errors are gathered and returned
// only when every server has failed.
Result<Msg> Transport::TryOneNameParallel(const runtime::Context& ctx, const Config& config,
                                          const message::Question& question) {
  auto [sub, cancel] = runtime::WithCancel(ctx);
  auto results = std::make_shared<Results>(config->servers.size());
  for (const auto& server : config->servers) {
    runtime::Go([self = shared_from_this(), sub = sub, config, server, question, results] {
      auto r = self->ExchangeOne(sub, config, server, question);
      (void)results->Send(std::move(r));
    });
  }
  std::vector<Error> errors;
  Result<Msg> out = exceptions::New("no result");
  for (size_t i = 0; i < config->servers.size(); i++) {
    auto r = Next(ctx, *results);
    if (!r) {
      out = ctx.Err();
      break;
    }
    if (r->Ok()) {
      out = std::move(*r);
      break;
    }
    errors.push_back(r->Err());
    if (errors.size() == config->servers.size()) out = exceptions::Cause(exceptions::Errors(errors), question.Name);
  }
  cancel();
  return out;
}

// Binds to the adapter that named the server, so the query leaves through that network. Without an
// interface or a factory, or when the bound dialer cannot be made, the default dialer is used.
std::shared_ptr<common::network::Dialer> Transport::DialerFor(const DNSServer& server) {
  if (server.bind_interface.empty()) return dialer_;
  auto factory = service::FromContext<DialerFactory>(ctx_);
  if (!factory) return dialer_;
  option::DialerOptions o;
  o.BindInterface = server.bind_interface;
  auto d = factory->NewWithOptions(ctx_, o, false, true);
  return d.Ok() ? *d : dialer_;
}

Result<Msg> Transport::ExchangeOne(const runtime::Context& ctx, const Config& config, const DNSServer& server,
                                   const message::Question& question) {
  auto address = common::metadata::ParseSocksaddr(server.address);
  // An address given without a port gets the standard DNS port.
  if (address.Port == 0) address.Port = 53;
  auto dialer = DialerFor(server);
  Msg query;
  query.Hdr.Id = RandomID();
  query.Hdr.RecursionDesired = true;
  query.Hdr.AuthenticatedData = config->trust_ad;
  query.Question = {question};
  query.Compress = true;
  query.Extra.push_back(message::NewOPT(kEDNSSize, false));
  // UDP goes first, and TCP follows only when the UDP answer was truncated; use_tcp leaves UDP
  // out.
  std::vector<const char*> networks = config->use_tcp ? std::vector<const char*>{"tcp"}
                                                     : std::vector<const char*>{"udp", "tcp"};
  for (const char* network : networks) {
    // Each network gets its own time limit: with a timeout of 5 s, a truncated UDP answer followed
    // by TCP may take up to 10 s.
    auto [try_ctx, cancel] = runtime::WithTimeout(ctx, config->timeout);
    auto dialed = dialer->DialContext(try_ctx, network, address);
    if (!dialed.Ok()) {
      cancel();
      return dialed.Err();
    }
    auto conn = std::move(dialed).Value();
    if (std::string_view(network) == "tcp") {
      // Framed, answers up to 65,535 bytes, stray answers skipped.
      auto r = ExchangeStream(try_ctx, conn, query);
      cancel();
      if (!r.Ok()) return exceptions::Cause(r.Err(), "read response");
      return r;
    }
    if (auto deadline = try_ctx.Deadline()) (void)conn->SetDeadline(*deadline);
    // Closes the socket when the context ends, which unblocks the read below, for instance when
    // another server has won the race.
    auto stop = runtime::AfterFunc(try_ctx, [conn] { (void)conn->Close(); });
    Result<Msg> r = [&]() -> Result<Msg> {
      auto packed = query.Pack();
      if (!packed.Ok()) return exceptions::Cause(packed.Err(), "pack request");
      if (Error err = conn->Write(*packed).err) return exceptions::Cause(err, "write request");
      std::vector<uint8_t> buffer(65535);
      // Another ID or question is not ours: read on until the deadline.
      for (;;) {
        auto got = conn->Read(buffer);
        // A read broken by that close reports the context's error, which is the real cause,
        // instead of the socket's.
        if (got.err) return exceptions::Cause(try_ctx.Err() ? try_ctx.Err() : got.err, "read response");
        auto answer = message::Unpack({buffer.data(), got.n});
        // A datagram that does not parse is ignored like a stray one, so it cannot end the wait
        // for the real answer.
        if (!answer.Ok()) continue;
        if (Answers(*answer, query.Hdr.Id, query)) return answer;
      }
    }();
    (void)stop();
    (void)conn->Close();
    // Comes after stop(), so that ending the context does not set off the close callback.
    cancel();
    if (!r.Ok()) return r;
    if (r->Hdr.Truncated) continue;  // asked again over TCP
    return r;
  }
  return exceptions::New("read response: truncated");
}

FallbackTransport::FallbackTransport(const runtime::Context& ctx, std::shared_ptr<Transport> transport)
    : ctx_(ctx), transport_(std::move(transport)) {}

// Turns the fallback on only when a platform interface is registered and there is an inbound of
// type "tun". The flag is never cleared again.
Error FallbackTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  if (!service::FromContext<PlatformInterface>(ctx_)) return {};
  auto inbounds = service::FromContext<adapter::InboundManager>(ctx_);
  if (!inbounds) return {};
  for (const auto& in : inbounds->Inbounds()) {
    if (in && in->Type() == "tun") fallback_.store(true);
  }
  return {};
}

Result<Msg> FallbackTransport::Exchange(const runtime::Context& ctx, const Msg& message) {
  if (!fallback_.load()) return transport_->Exchange(ctx, message);
  return ExchangeSystem(message);
}

// Addresses go through getaddrinfo and a few other types through res_nquery; both results are
// rebuilt into a reply that carries the caller's ID and question.
Result<Msg> FallbackTransport::ExchangeSystem(const Msg& message) {
  if (message.Question.size() != 1) return exceptions::New("expected one question");
  const auto& question = message.Question[0];
  std::string name = question.Name;
  if (!name.empty() && name.back() == '.') name.pop_back();
  uint16_t type = question.Qtype;
  if (type == message::TypeA || type == message::TypeAAAA) {
    addrinfo hints{};
    hints.ai_family = type == message::TypeA ? AF_INET : AF_INET6;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    // Both "no such name" and "no address of this family" become a Refused error instead of an
    // empty reply.
    if (rc == EAI_NONAME || rc == EAI_NODATA) return RcodeError(message::RcodeRefused);
    if (rc != 0) return exceptions::New("lookup ", name, ": ", gai_strerror(rc));
    std::vector<common::netip::Addr> addrs;
    for (addrinfo* p = res; p; p = p->ai_next) {
      common::netip::Addr a;
      if (p->ai_family == AF_INET) {
        // The bytes are already in network order, which is the order the array needs, so they are
        // copied as they are.
        a = common::netip::Addr::From4(
            std::bit_cast<std::array<uint8_t, 4>>(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr));
      } else if (p->ai_family == AF_INET6) {
        a = common::netip::Addr::From16(
            std::bit_cast<std::array<uint8_t, 16>>(reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr));
      }
      if (a.IsValid() && std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    // The addresses have been copied out by now. On the error returns above there is no list to
    // free.
    freeaddrinfo(res);
    return FixedResponse(message.Hdr.Id, question, addrs, kLocalTTL);
  }
  if (type != message::TypeNS && type != message::TypeCNAME && type != message::TypeMX && type != message::TypeTXT) {
    return exceptions::New(
        "only A, AAAA, NS, CNAME, TXT, MX queries are supported on current platform when using TUN, please switch to "
        "a fixed DNS server.");
  }
  // A private resolver state, so concurrent queries do not share the global one.
  struct __res_state state {};
  if (res_ninit(&state) != 0) return exceptions::New("lookup ", name, ": resolver unavailable");
  std::vector<uint8_t> answer(65535);
  int n = res_nquery(&state, name.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
  // Copied out before the state is closed.
  int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    if (herr == HOST_NOT_FOUND) return RcodeError(message::RcodeRefused);
    return exceptions::New("lookup ", name, ": ", hstrerror(herr));
  }
  // res_nquery can report the full length of an answer larger than the buffer, so the span is cut
  // to what the buffer holds.
  auto system = message::Unpack({answer.data(), static_cast<size_t>(std::min<int>(n, answer.size()))});
  if (!system.Ok()) return system.Err();
  // The records of the asked type, owned by the name as asked.
  Msg reply;
  reply.Hdr.Id = message.Hdr.Id;
  reply.Hdr.Response = true;
  reply.Question = {question};
  for (auto rr : system->Answer) {
    if (rr.Hdr.Rrtype != type) continue;
    // A record reached through an alias has another owner name, so each one is renamed to the name
    // that was asked.
    rr.Hdr.Name = question.Name;
    rr.Hdr.Class = message::ClassINET;
    rr.Hdr.Ttl = kLocalTTL;
    // Strings of later TXT records are added to the first one: records "a" and "b" come back as
    // one record holding both.
    if (type == message::TypeTXT && !reply.Answer.empty()) {
      auto* all = reply.Answer[0].As<message::TXT>();
      const auto* more = rr.As<message::TXT>();
      if (all && more) all->Txt.insert(all->Txt.end(), more->Txt.begin(), more->Txt.end());
      continue;
    }
    reply.Answer.push_back(std::move(rr));
    // Only the first CNAME is returned, even when the answer holds a chain of them.
    if (type == message::TypeCNAME) break;
  }
  return reply;
}

// Each transport gets its own hosts file reader but shares the resolver configuration.
Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr,
                                                            std::string tag, option::LocalDNSServerOptions options) {
  auto dialer = NewLocalDialer(ctx, options);
  if (!dialer.Ok()) return dialer.Err();
  return std::shared_ptr<adapter::DNSTransport>(std::make_shared<Transport>(
      ctx, NewTransportAdapterWithLocalOptions("local", std::move(tag), options), std::move(dialer).Value(),
      std::make_shared<hosts::File>(hosts::SystemHostsPath(), runtime::ClockFrom(ctx)), SharedConfig()));
}

Result<std::shared_ptr<adapter::DNSTransport>> NewFallbackTransport(const runtime::Context& ctx,
                                                                    adapter::LoggerPtr logger, std::string tag,
                                                                    option::LocalDNSServerOptions options) {
  auto t = NewTransport(ctx, std::move(logger), std::move(tag), std::move(options));
  if (!t.Ok()) return t.Err();
  // The cast is valid because NewTransport makes nothing but a Transport; it must change if that
  // does.
  return std::shared_ptr<adapter::DNSTransport>(
      std::make_shared<FallbackTransport>(ctx, std::static_pointer_cast<Transport>(*t)));
}

}  // namespace velkor::dns::transport::local
