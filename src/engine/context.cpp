/*
 * Fills a context with the component registries it lacks, going kind by kind and carrying the
 * result of each step into the next. A registry object can serve two contracts, one for its
 * components and one for their options, and both are registered from the same object.
 */
#include "engine/engine.h"
#include "option/registry.h"
#include "service/registry.h"

namespace velkor::engine {

namespace {

template <class T>
bool Has(const runtime::Context& ctx) {
  return service::FromContext<T>(ctx) != nullptr;
}

// Registers the registry under its type contract and, when it offers it,
// the options contract of its kind.
template <class Type, class Options>
runtime::Context RegisterBoth(runtime::Context ctx, const std::shared_ptr<Type>& registry) {
  // The cast gives null when the registry does not implement the options contract; that contract
  // is then left as it was in the context.
  if (auto options = std::dynamic_pointer_cast<Options>(registry)) ctx = service::ContextWith<Options>(ctx, options);
  return service::ContextWith<Type>(ctx, registry);
}

}  // namespace

runtime::Context Context(const runtime::Context& ctx, std::shared_ptr<adapter::InboundRegistry> inbound,
                         std::shared_ptr<adapter::OutboundRegistry> outbound,
                         std::shared_ptr<adapter::EndpointRegistry> endpoint,
                         std::shared_ptr<adapter::DNSTransportRegistry> dns_transport,
                         std::shared_ptr<adapter::ServiceRegistry> service) {
  runtime::Context out = ctx;
  // Having only one of the two contracts counts as having neither: the argument is then registered
  // for both.
  if (!Has<option::InboundOptionsRegistry>(out) || !Has<adapter::InboundRegistry>(out)) {
    out = RegisterBoth<adapter::InboundRegistry, option::InboundOptionsRegistry>(out, inbound);
  }
  if (!Has<option::OutboundOptionsRegistry>(out) || !Has<adapter::OutboundRegistry>(out)) {
    out = RegisterBoth<adapter::OutboundRegistry, option::OutboundOptionsRegistry>(out, outbound);
  }
  if (!Has<option::EndpointOptionsRegistry>(out) || !Has<adapter::EndpointRegistry>(out)) {
    out = RegisterBoth<adapter::EndpointRegistry, option::EndpointOptionsRegistry>(out, endpoint);
  }
  // Only the registry's own contract is tested here, so a context that has it is left alone even
  // without the options contract.
  if (!Has<adapter::DNSTransportRegistry>(out)) {
    out = RegisterBoth<adapter::DNSTransportRegistry, option::DNSTransportOptionsRegistry>(out, dns_transport);
  }
  if (!Has<adapter::ServiceRegistry>(out)) {
    out = RegisterBoth<adapter::ServiceRegistry, option::ServiceOptionsRegistry>(out, service);
  }
  return out;
}

}  // namespace velkor::engine
