/*
 * Keeps two maps keyed by type word and filled together by Register: one makes an empty options
 * record for the caller to fill in, the other turns such a record into a transport.
 */
#include "dns/transport_registry.h"

namespace velkor::dns {

void TransportRegistry::Register(std::string type, OptionsConstructor options, Constructor constructor) {
  std::lock_guard lock(access_);
  // The key is copied here and moved only in the next statement, because both maps need it.
  // Registering a type again replaces both entries.
  options_type_[type] = std::move(options);
  constructors_[std::move(type)] = std::move(constructor);
}

std::optional<adapter::OptionsValue> TransportRegistry::CreateOptions(std::string_view type) {
  std::lock_guard lock(access_);
  auto it = options_type_.find(type);
  if (it == options_type_.end()) return std::nullopt;
  return adapter::OptionsValue(it->second());
}

std::pair<option::OptionsValue, bool> TransportRegistry::CreateOptions(const std::string& type) {
  std::lock_guard lock(access_);
  auto it = options_type_.find(type);
  if (it == options_type_.end()) return {option::OptionsValue(), false};
  return {it->second(), true};
}

Result<std::shared_ptr<adapter::DNSTransport>> TransportRegistry::CreateDNSTransport(
    const runtime::Context& ctx, LoggerPtr logger, std::string tag, std::string type,
    adapter::OptionsValue options) {
  std::lock_guard lock(access_);
  auto it = constructors_.find(type);
  if (it == constructors_.end()) return common::exceptions::New("transport type not found: ", type);
  return it->second(ctx, std::move(logger), std::move(tag), options);
}

}  // namespace velkor::dns
