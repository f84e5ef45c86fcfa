// The process-wide DNS transport registry with every type word registered,
// in order: "tcp", "udp", "tls", "https", "hosts", "local", "fakeip",
// "resolved", "dhcp". "resolved" is known by its options only: creating one
// fails.
#pragma once

#include <memory>

#include "dns/transport_registry.h"

namespace velkor::dns::include {

std::shared_ptr<TransportRegistry> DNSTransportRegistry();

}  // namespace velkor::dns::include
