// Which type words exist and which constructor each reaches: the five type
// registries, made fresh by each call. The shell makes them once at program
// start and puts them into its base context with engine::Context.
//
// A word whose component is not in this build yet is registered with its
// real options record and a constructor that fails with "<word> <kind> is
// not included in this build"; the component's package replaces that line.
#pragma once

#include <memory>

#include "adapter/endpoint/registry.h"
#include "adapter/inbound/registry.h"
#include "adapter/outbound/registry.h"
#include "adapter/service/service_registry.h"

namespace velkor::include {

std::shared_ptr<adapter::inbound::Registry> InboundRegistry();
std::shared_ptr<adapter::outbound::Registry> OutboundRegistry();
std::shared_ptr<adapter::endpoint::Registry> EndpointRegistry();
// The DNS transports' registry: the DNS package's own (dns/include).
std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry();
std::shared_ptr<adapter::service::Registry> ServiceRegistry();

}  // namespace velkor::include
