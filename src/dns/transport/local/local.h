// The system resolver transport: answers the way the machine is configured,
// from the system hosts file first, then by asking the DNS servers the
// adapter list names for the adapters that are up, have a gateway and are
// not the program's own, each server reached through its adapter. Names
// become candidates by the classic resolver rules (ndots, search list).
//
// The configuration is one snapshot shared by the process, read at the first
// query and again at most every 5 s (on the context's clock) when queries
// come; one task re-reads at a time and exchanges in flight keep the
// snapshot they took.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/transport/hosts/hosts.h"
#include "dns/transport_adapter.h"

namespace velkor::dns::transport::local {

using message::Msg;

struct DNSServer {
  std::string address;         // "host:port", IPv6 hosts in brackets
  std::string bind_interface;  // empty for none
  bool operator==(const DNSServer&) const = default;
};

struct DNSConfig {
  std::vector<DNSServer> servers;
  std::vector<std::string> search;
  int ndots = 1;
  runtime::Duration timeout = std::chrono::seconds(5);  // per try
  int attempts = 2;
  bool rotate = false;
  bool single_request = false;
  bool use_tcp = false;
  bool trust_ad = false;
  bool no_reload = false;
  mutable std::atomic<uint32_t> soffset{0};  // advanced when rotate is on

  // The candidate names for name (given without its final dot), absolute.
  std::vector<std::string> NameList(std::string_view name) const;
};

// The adapters' servers (the program's own interface, tunnels, adapters not
// up or without a gateway skipped; the loopback pair when none is left),
// then the search list and options of the resolver configuration file.
std::shared_ptr<DNSConfig> ReadConfig(const runtime::Context& ctx, const std::string& resolv_conf);
// The "options" words of a resolver configuration file applied to config.
void ApplyOptions(DNSConfig& config, const std::vector<std::string>& options);

// A name with no candidates fails at once with this (wrapped with the name).
const Error& ErrNoCandidates();  // "no candidate names"

class ResolverConfig {
 public:
  using ReadFunc = std::function<std::shared_ptr<DNSConfig>(const runtime::Context&)>;
  explicit ResolverConfig(ReadFunc read);
  // Reads on first use; then again when 5 s have passed since the last check.
  void TryUpdate(const runtime::Context& ctx);
  std::shared_ptr<const DNSConfig> Current() const;

 private:
  const ReadFunc read_;
  std::once_flag once_;
  std::atomic<bool> busy_{false};  // the one-slot semaphore
  mutable std::mutex mu_;          // guards config_ and last_check_
  std::shared_ptr<const DNSConfig> config_;
  runtime::MonoTime last_check_{};
};

// The process-wide configuration (adapter list and ResolvConfPath()).
std::shared_ptr<ResolverConfig> SharedConfig();

class Transport final : public adapter::DNSTransport,
                        public DetourReporter,
                        public std::enable_shared_from_this<Transport> {
 public:
  // The snapshot an exchange took; its tasks keep it alive.
  using Config = std::shared_ptr<const DNSConfig>;
  Transport(const runtime::Context& ctx, TransportAdapter adapter, std::shared_ptr<common::network::Dialer> dialer,
            std::shared_ptr<hosts::File> hosts, std::shared_ptr<ResolverConfig> config);

  std::string Type() const override { return adapter_.AdapterType(); }
  std::string Tag() const override { return adapter_.AdapterTag(); }
  std::vector<std::string> Dependencies() const override { return adapter_.AdapterDependencies(); }
  std::string Detour() const override { return adapter_.AdapterDetour(); }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;

  // One question to one server: over UDP (then TCP when truncated), or TCP
  // alone with use_tcp.
  Result<Msg> ExchangeOne(const runtime::Context& ctx, const Config& config, const DNSServer& server,
                          const message::Question& question);

 private:
  Result<Msg> TryOneName(const runtime::Context& ctx, const Config& config, const message::Question& question);
  Result<Msg> TryOneNameSequential(const runtime::Context& ctx, const Config& config,
                                   const message::Question& question);
  Result<Msg> TryOneNameParallel(const runtime::Context& ctx, const Config& config,
                                 const message::Question& question);
  Result<Msg> ExchangeSingleRequest(const runtime::Context& ctx, const Config& config, const Msg& message,
                                    const std::vector<std::string>& names);
  Result<Msg> ExchangeParallel(const runtime::Context& ctx, const Config& config, const Msg& message,
                               const std::vector<std::string>& names);
  std::shared_ptr<common::network::Dialer> DialerFor(const DNSServer& server);

  runtime::Context ctx_;
  TransportAdapter adapter_;
  std::shared_ptr<common::network::Dialer> dialer_;
  std::shared_ptr<hosts::File> hosts_;
  std::shared_ptr<ResolverConfig> config_;
};

// The platform interface of an engine that runs under a host application.
class PlatformInterface {
 public:
  virtual ~PlatformInterface() = default;
};

// What the registry builds for "local": the transport above, or, under a
// platform interface with a TUN inbound, the operating system's own resolver
// (getaddrinfo for A and AAAA, res_nquery for NS, CNAME, MX and TXT).
class FallbackTransport final : public adapter::DNSTransport, public DetourReporter {
 public:
  FallbackTransport(const runtime::Context& ctx, std::shared_ptr<Transport> transport);

  std::string Type() const override { return transport_->Type(); }
  std::string Tag() const override { return transport_->Tag(); }
  std::vector<std::string> Dependencies() const override { return transport_->Dependencies(); }
  std::string Detour() const override { return transport_->Detour(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return {}; }
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;

  bool Fallback() const { return fallback_.load(); }
  // The operating system's resolver path.
  static Result<Msg> ExchangeSystem(const Msg& message);

 private:
  runtime::Context ctx_;
  std::shared_ptr<Transport> transport_;
  std::atomic<bool> fallback_{false};
};

Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                            std::string tag, option::LocalDNSServerOptions options);
Result<std::shared_ptr<adapter::DNSTransport>> NewFallbackTransport(const runtime::Context& ctx,
                                                                    adapter::LoggerPtr logger, std::string tag,
                                                                    option::LocalDNSServerOptions options);

}  // namespace velkor::dns::transport::local
