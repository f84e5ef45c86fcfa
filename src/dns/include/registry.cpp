/*
 * Ties each type word to an options type and to the function that makes the transport from those
 * options. The registry is filled completely before it is returned, and each call builds a new
 * one, so an entry added to one result does not show in another.
 */
#include "dns/include/registry.h"

#include "dns/transport/dhcp/dhcp.h"
#include "dns/transport/fakeip/fakeip.h"
#include "dns/transport/hosts/hosts.h"
#include "dns/transport/https.h"
#include "dns/transport/local/local.h"
#include "dns/transport/tls.h"
#include "dns/transport/udp.h"

namespace velkor::dns::include {

std::shared_ptr<TransportRegistry> DNSTransportRegistry() {
  auto r = std::make_shared<TransportRegistry>();
  RegisterTransport<option::RemoteDNSServerOptions>(*r, "tcp", transport::NewTCP);
  RegisterTransport<option::RemoteDNSServerOptions>(*r, "udp", transport::NewUDP);
  RegisterTransport<option::RemoteTLSDNSServerOptions>(*r, "tls", transport::NewTLS);
  RegisterTransport<option::RemoteHTTPSDNSServerOptions>(*r, "https", transport::NewHTTPS);
  RegisterTransport<option::HostsDNSServerOptions>(*r, "hosts", transport::hosts::NewTransport);
  RegisterTransport<option::LocalDNSServerOptions>(*r, "local", transport::local::NewFallbackTransport);
  RegisterTransport<option::FakeIPDNSServerOptions>(*r, "fakeip", transport::fakeip::NewTransport);
  // The creator ignores its arguments and returns the error on whatever platform it runs, while
  // the word and its options type stay registered.
  RegisterTransport<option::ResolvedDNSServerOptions>(
      *r, "resolved",
      [](const runtime::Context&, LoggerPtr, std::string,
         option::ResolvedDNSServerOptions) -> Result<std::shared_ptr<adapter::DNSTransport>> {
        return common::exceptions::New("resolved DNS server is only supported on Linux");
      });
  RegisterTransport<option::DHCPDNSServerOptions>(*r, "dhcp", transport::dhcp::NewTransport);
  return r;
}

}  // namespace velkor::dns::include
