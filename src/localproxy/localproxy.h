// The local HTTP proxy for the front end's server API: discovery of its
// upstreams from DNS TXT records (discovery.cpp), the interface-bound
// upstream transport (transport.cpp) and the reverse proxy server
// (server.cpp, cors.cpp).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/coordinator/interface_list.h"
#include "adapter/router.h"
#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::localproxy {

inline constexpr const char* kDefaultListen = "127.0.0.100:9639";

// Where discovery looks. The domains are settings of the build; tests point
// the resolver and the domains into namespaces of their own.
struct DiscoveryOptions {
  // Exactly three in production; the first is also the fallback.
  std::vector<std::string> domains = {"velkor.net", "velkor.app", "velkor.gg"};
  // The public resolver asked directly ("host:port").
  std::string resolver = "8.8.8.8:53";
  // Whether the system resolver is the chain's last step.
  bool use_system_resolver = true;
  runtime::Duration txt_limit = std::chrono::seconds(3);
  runtime::Duration after_first = std::chrono::milliseconds(250);
  runtime::Duration probe_limit = std::chrono::seconds(6);
  // Trusted roots (PEM) for the probes in place of the system's; empty: the system's.
  std::vector<std::string> roots;
  // Replaces the probe (tests whose namespaces have no system resolver).
  std::function<bool(const std::string& base)> probe;
};

struct Discovered {
  std::vector<std::string> list;
  Error err;  // what went wrong on the way; the list is still usable
};

// The API bases for the version's channel: extra first (the coordinator's
// endpoints), then the discovered ones, the first that answers a probe in
// front. router may be null (bootstrap).
Discovered DiscoverUpstream(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                            const std::string& version, const std::vector<std::string>& extra,
                            const DiscoveryOptions& options = {});

// The discovered bases reduced to host names ("host" or "host:port").
Discovered DiscoverCoordinatorHosts(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                                    const std::string& version, const DiscoveryOptions& options = {});

// "alpha", "beta", "dev" or "prod".
std::string channelName(std::string_view version);
// channel + "." + domain, for each domain in order.
std::vector<std::string> channelDomains(std::string_view version, const std::vector<std::string>& domains);
// The API base in normal form (scheme, user information, host and port),
// or empty when unusable.
std::string normalizeAPIBase(std::string_view text);
// Comma-separated bases, normalised, empties and repeats dropped.
std::vector<std::string> parseTXTEndpoints(const std::vector<std::string>& texts);

// The interface the coordinator's interface list wants outgoing connections
// bound to, or empty (no list, or no internet probe yet).
std::string BindInterface(adapter::InterfaceList* interfaces);

struct Config {
  std::string Listen;  // empty: kDefaultListen
  std::vector<std::string> Targets;
  runtime::Context Context;
  std::shared_ptr<adapter::DNSRouter> DNS;
  std::function<std::string()> BindIface;
  // Program identity for the upstream headers.
  std::string ClientVersion;  // as given, e.g. "v0.1.3-beta.15"
  std::string SemVer;         // "0.0.0-dev" gives the "dev" user agent
  std::string CoreVersion = "unknown";
  std::function<std::string()> DeviceHash;
  std::function<bool()> IsVirtualMachine;
  // Trusted roots (PEM) for the upstreams in place of the system's.
  std::vector<std::string> Roots;
  // The front end's origins beside the application's own (a headless
  // host's page), allowed as exactly these texts.
  std::vector<std::string> Origins;
};

class Server;

class Proxy {
 public:
  Proxy();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Starts, restarts with another configuration, or leaves an identical one
  // running.
  Error Start(Config config);
  Error Stop();
  bool Running();

 private:
  Error StopLocked();

  std::mutex mu_;
  std::shared_ptr<Server> server_;  // guarded by mu_
  std::string listen_, target_;     // guarded by mu_
  runtime::Context ctx_;            // guarded by mu_
  std::shared_ptr<adapter::DNSRouter> dns_;  // guarded by mu_
};

}  // namespace velkor::localproxy
