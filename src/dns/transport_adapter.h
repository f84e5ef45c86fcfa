// The identity every DNS transport embeds (type word, tag, dependencies,
// detour), and the dialer of transports that talk to a configured server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "common/network/dialer.h"
#include "option/dns_server.h"
#include "runtime/context.h"

namespace velkor::dns {

// Offered by every transport that embeds a TransportAdapter.
class DetourReporter {
 public:
  virtual ~DetourReporter() = default;
  virtual std::string Detour() const = 0;
};

// The outbound tag a transport dials through; empty for a direct dial or a
// transport that does not say.
std::string DetourOf(const adapter::DNSTransport& transport);

class TransportAdapter {
 public:
  TransportAdapter() = default;
  TransportAdapter(std::string type, std::string tag, std::vector<std::string> dependencies,
                   std::string detour = {})
      : type_(std::move(type)), tag_(std::move(tag)), dependencies_(std::move(dependencies)),
        detour_(std::move(detour)) {}

  const std::string& AdapterType() const { return type_; }
  const std::string& AdapterTag() const { return tag_; }
  const std::vector<std::string>& AdapterDependencies() const { return dependencies_; }
  const std::string& AdapterDetour() const { return detour_; }

 private:
  std::string type_;
  std::string tag_;
  std::vector<std::string> dependencies_;
  std::string detour_;
};

TransportAdapter NewTransportAdapter(std::string type, std::string tag, std::vector<std::string> dependencies);
TransportAdapter NewTransportAdapterWithLocalOptions(std::string type, std::string tag,
                                                     const option::LocalDNSServerOptions& options);
TransportAdapter NewTransportAdapterWithRemoteOptions(std::string type, std::string tag,
                                                      const option::RemoteDNSServerOptions& options);

// Builds transport dialers from dialer options; the engine registers the
// dialing package's factory in the service registry under this contract.
class DialerFactory {
 public:
  virtual ~DialerFactory() = default;
  virtual Result<std::shared_ptr<common::network::Dialer>> NewWithOptions(const runtime::Context& ctx,
                                                                          const option::DialerOptions& options,
                                                                          bool server_is_domain,
                                                                          bool dns_server_mode) = 0;
};

// Offered by a dialer that goes through an outbound: looks the outbound up
// ("outbound detour not found: " and the tag when it is missing).
class DetourInitializer {
 public:
  virtual ~DetourInitializer() = default;
  virtual Error InitializeDetour() = 0;
};
// The detour check of a transport's dialer at its start; none for others.
Error InitializeDetour(common::network::Dialer& dialer);

// A dialer straight over our sockets: no detour, no interface binding, IP
// destinations only. What transports use when no factory is registered.
std::shared_ptr<common::network::Dialer> NewPlainDialer();

// The remote dialer: the registered factory with DNS-server mode on, the
// domain flag set when the server is a domain name. Without a factory a
// domain server or a detour is refused.
Result<std::shared_ptr<common::network::Dialer>> NewRemoteDialer(const runtime::Context& ctx,
                                                                  const option::RemoteDNSServerOptions& options);
Result<std::shared_ptr<common::network::Dialer>> NewLocalDialer(const runtime::Context& ctx,
                                                                 const option::LocalDNSServerOptions& options);

}  // namespace velkor::dns
