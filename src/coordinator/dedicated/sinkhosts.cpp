/*
 * Forwards each host call to the matching function in DedicatedSinks and supplies a fallback when
 * that function is empty. Both classes hold a reference to the sinks, so the struct must outlive
 * them, and a function filled in later is picked up by the next call.
 */
#include "coordinator/dedicated/sinkhosts.h"

#include "common/exceptions/exceptions.h"

namespace velkor::coordinator::dedicated {

namespace ex = common::exceptions;
using common::logger::Level;

// Two things can be absent: the function itself, or the filter it returns.
bool AppTunnelSinks::HasPacketFilter() { return sinks_.packet_filter && sinks_.packet_filter() != nullptr; }
void AppTunnelSinks::SetFilterRule(const AppRouterRule& rule) {
  if (sinks_.set_filter_rule) sinks_.set_filter_rule(rule);
}
void AppTunnelSinks::RemoveFilterRule(const std::string& tag) {
  if (sinks_.remove_filter_rule) sinks_.remove_filter_rule(tag);
}
Error AppTunnelSinks::UpsertRouterRule(const AppRouterRule& rule) {
  // Unlike the removals, which do nothing without a sink, this reports an error, so the caller
  // does not take the rule as installed.
  if (!sinks_.upsert_router_rule) return ex::New("no router");
  return sinks_.upsert_router_rule(rule);
}
void AppTunnelSinks::RemoveRouterRule(const std::string& tag) {
  if (sinks_.remove_router_rule) sinks_.remove_router_rule(tag);
}
void AppTunnelSinks::LogError(std::string_view text) {
  if (sinks_.log) sinks_.log(Level::kError, text);
}

std::shared_ptr<ProbeEndpoint> HealthSinks::Endpoint(const std::string& tag) {
  return sinks_.probe_endpoint ? sinks_.probe_endpoint(tag) : nullptr;
}
Result<HealthHost::EchoTarget> HealthSinks::FindEchoTarget(const std::string& config_id) {
  if (!sinks_.echo_target) return ex::New("no relay");
  return sinks_.echo_target(config_id);
}
int64_t HealthSinks::PingServer(const SavedWireGuard& config) {
  return sinks_.ping_server ? sinks_.ping_server(config) : 0;
}
void HealthSinks::EmitConfigs(const std::string& config_id) {
  // The id travels in a std::any as a std::string, so a receiver must cast to that exact type.
  if (sinks_.emit) sinks_.emit("wireguard-configs", config_id);
}
void HealthSinks::LogDebug(std::string_view text) {
  if (sinks_.log) sinks_.log(Level::kDebug, text);
}

}  // namespace velkor::coordinator::dedicated
