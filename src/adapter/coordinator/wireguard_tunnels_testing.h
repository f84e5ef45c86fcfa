// A WireGuardTunnels that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/wireguard_tunnels.h"

namespace velkor::adapter::testing {

class NoopWireGuardTunnels : public WireGuardTunnels {
 public:
  Result<adapter::ProfileWireGuard> AddProfileWireGuard(std::string_view, std::string_view, std::string_view) override {
    return adapter::ProfileWireGuard{};
  }
  Error RemoveWireGuardConfig(std::string_view) override { return {}; }
  adapter::ProfileWireGuard ProfileWireGuard(std::string_view) override { return {}; }
  Error SelectProfileWireGuard(std::string_view, std::string_view) override { return {}; }
  Error SetProfileWireGuardEnabled(std::string_view, bool) override { return {}; }
  int64_t CheckWireGuard(std::string_view) override { return {}; }
  std::map<std::string, int64_t> WireGuardConfigPings() override { return {}; }
  void WireGuardReady() override {}
  adapter::WireGuardStatus WireGuardStatus(std::string_view) override {
    adapter::WireGuardStatus off;
    off.State = "off";
    return off;
  }
};

}  // namespace velkor::adapter::testing
