// The inbound allow rule for the system stack's listeners. It names the
// running image by its real path and only the device's own addresses, is
// brought up to date when either differs, and goes when the stack stops.
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/exceptions/exceptions.h"
#include "tun/internal/winfw/winfw.h"
#include "tun/system_stack.h"

namespace velkor::tun {

namespace winfw = internal::winfw;

inline constexpr const char* kFirewallRuleName = "Velkor Adapter";

Error fixWindowsFirewall(const std::vector<common::netip::Prefix>& inet4,
                         const std::vector<common::netip::Prefix>& inet6) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return common::exceptions::SyscallError("readlink /proc/self/exe", errno);
  winfw::FirewallRule rule;
  rule.Name = kFirewallRuleName;
  rule.ApplicationName.assign(path, size_t(n));
  for (const auto* list : {&inet4, &inet6}) {
    for (const auto& p : *list) {
      if (!rule.LocalAddresses.empty()) rule.LocalAddresses += ",";
      rule.LocalAddresses += p.GetAddr().String();
    }
  }
  rule.Protocol = winfw::kNetFwIPProtocolTCP;
  rule.Direction = winfw::kNetFwRuleDirIn;
  rule.Action = winfw::kNetFwActionAllow;
  rule.Profiles = winfw::kNetFwProfile2All;
  rule.Enabled = true;
  auto r = winfw::FirewallRuleEnsure(rule);
  return r.Ok() ? Error() : r.Err();
}

Error removeWindowsFirewall() { return winfw::FirewallRuleRemove(kFirewallRuleName); }

}  // namespace velkor::tun
