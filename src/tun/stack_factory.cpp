/*
 * Chooses the tunnel's stack by name, or from the settings when the name is empty.
 */
#include "common/exceptions/exceptions.h"
#include "tun/mixed.h"
#include "tun/system.h"
#include "tun/tun_stack.h"
#include "tun/userspace.h"

namespace velkor::tun {

Result<std::shared_ptr<Stack>> NewStack(std::string_view name, StackSettings settings) {
  if (name.empty()) {
    // Tested before GSO, because the system and mixed stacks are refused with this setting when
    // asked for by name.
    if (settings.IncludeAllNetworks) return NewUserspace(std::move(settings));
    if (settings.DeviceOptions.GSO) {
      // NewSystem returns a Result of the derived type, so it is unwrapped and its pointer
      // converted.
      auto s = NewSystem(std::move(settings));
      if (!s.Ok()) return s.Err();
      return std::shared_ptr<Stack>(s.Value());
    }
    return NewMixed(std::move(settings));
  }
  if (name == "userspace") return NewUserspace(std::move(settings));
  if (name == "mixed") {
    // An explicit name is never replaced by another stack; the conflict is an error.
    if (settings.IncludeAllNetworks) return ErrStackUnavailable();
    return NewMixed(std::move(settings));
  }
  if (name == "system") {
    if (settings.IncludeAllNetworks) return ErrStackUnavailable();
    auto s = NewSystem(std::move(settings));
    if (!s.Ok()) return s.Err();
    return std::shared_ptr<Stack>(s.Value());
  }
  return common::exceptions::New("unknown stack: ", std::string(name));
}

}  // namespace velkor::tun
