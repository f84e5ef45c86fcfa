// The dedicated WireGuard tunnels as the shell's settings meet them: each
// profile's saved configurations, the chosen one, its health and status.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "adapter/views.h"
#include "common/exceptions/error.h"

namespace velkor::adapter {

class WireGuardTunnels {
 public:
  virtual ~WireGuardTunnels() = default;
  virtual Result<adapter::ProfileWireGuard> AddProfileWireGuard(std::string_view profile_id, std::string_view name,
                                                                std::string_view config) = 0;
  virtual Error RemoveWireGuardConfig(std::string_view config_id) = 0;
  virtual adapter::ProfileWireGuard ProfileWireGuard(std::string_view profile_id) = 0;
  virtual Error SelectProfileWireGuard(std::string_view profile_id, std::string_view config_id) = 0;
  virtual Error SetProfileWireGuardEnabled(std::string_view profile_id, bool on) = 0;
  virtual int64_t CheckWireGuard(std::string_view config_id) = 0;
  virtual std::map<std::string, int64_t> WireGuardConfigPings() = 0;
  virtual void WireGuardReady() = 0;
  virtual adapter::WireGuardStatus WireGuardStatus(std::string_view profile_id) = 0;
};

}  // namespace velkor::adapter
