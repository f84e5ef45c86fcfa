// What the dedicated-IP feature needs of the coordinator and the engine, as
// functions the coordinator fills. A sink left empty (tests) answers empty.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/logger/logger.h"
#include "coordinator/dedicated/apptunnels.h"
#include "coordinator/dedicated/health.h"
#include "coordinator/dedicated/store.h"
#include "coordinator/dedicated/tunnels.h"

namespace velkor::coordinator::dedicated {

struct DedicatedSinks {
  runtime::Clock* clock = nullptr;  // the system clock when none
  runtime::Context base;
  std::string path;  // the store file (WireGuardPath())
  std::function<bool(std::string_view profile_id)> profile_known;
  std::function<void(std::string_view profile_id)> reapply_profile;
  std::function<int64_t(std::string_view profile_id)> close_profile_udp;
  std::function<void(std::string_view event, std::any value)> emit;
  std::function<void(common::logger::Level, std::string_view)> log;
  std::function<StoreHost::Server(std::string_view host)> server;
  std::function<Result<common::netip::Addr>(const runtime::Context&, std::string_view host)> resolve;
  // Endpoint manager of the engine; absent: "WireGuard is not available".
  std::function<Error(const std::string& tag, option::WireGuardEndpointOptions)> create_endpoint;
  std::function<bool(const std::string& tag)> has_endpoint;
  std::function<void(const std::string& tag)> remove_endpoint;
  std::function<std::shared_ptr<common::network::Dialer>(std::string_view config_id)> upstream;
  std::function<void(std::string_view config_id)> follow_owner;
  std::function<std::shared_ptr<ProbeEndpoint>(const std::string& tag)> probe_endpoint;
  std::function<Result<HealthHost::EchoTarget>(const std::string& config_id)> echo_target;
  std::function<int64_t(const SavedWireGuard&)> ping_server;
  std::function<std::shared_ptr<void>()> packet_filter;  // non-null when the engine has one
  std::function<void(const AppRouterRule&)> set_filter_rule;
  std::function<void(const std::string& tag)> remove_filter_rule;
  std::function<Error(const AppRouterRule&)> upsert_router_rule;
  std::function<void(const std::string& tag)> remove_router_rule;
};

}  // namespace velkor::coordinator::dedicated
