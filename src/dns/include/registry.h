// The process-wide DNS transport registry with every type word registered,
// in order: "tcp", "udp", "tls", "https", "hosts", "local", "fakeip",
// "resolved", "dhcp". The TLS, HTTPS, system resolver and DHCP transports
// are not built yet: their options are known, and creating one fails with
// "DNS server type not available in this build: " and the word.
#pragma once

#include <memory>

#include "dns/transport_registry.h"

namespace velkor::dns::include {

std::shared_ptr<TransportRegistry> DNSTransportRegistry();

}  // namespace velkor::dns::include
