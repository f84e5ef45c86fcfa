// Firewall rules through the firewall's automation objects, reached by late
// binding (com.h): add a rule described by a record unless one of that name
// exists, bring an existing rule's program and local addresses up to date,
// and remove a rule. Each call initialises COM on the calling thread and
// uninitialises it before it returns; no state is kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "tun/internal/winfw/com.h"

namespace velkor::tun::internal::winfw {

inline constexpr int32_t kNetFwIPProtocolTCP = 6;
inline constexpr int32_t kNetFwRuleDirIn = 1;
inline constexpr int32_t kNetFwActionAllow = 1;
inline constexpr int32_t kNetFwProfile2Domain = 1;
inline constexpr int32_t kNetFwProfile2Private = 2;
inline constexpr int32_t kNetFwProfile2Public = 4;
inline constexpr int32_t kNetFwProfile2All = 0x7FFFFFFF;

struct FirewallRule {
  std::string Name;  // mandatory
  std::string Description;
  std::string ApplicationName;
  std::string ServiceName;
  std::string LocalPorts;
  std::string RemotePorts;
  std::string LocalAddresses;
  std::string RemoteAddresses;
  std::string ICMPTypesAndCodes;
  std::string Grouping;
  int32_t Protocol = 0;
  int32_t Direction = 0;
  int32_t Action = 0;
  int32_t Profiles = 0;  // 0: the policy's current profile types
  bool Enabled = false;
  bool EdgeTraversal = false;
};

// true: added; false without error: a rule of that name (exactly, case
// included) exists and nothing changed.
Result<bool> FirewallRuleAddAdvanced(const FirewallRule& rule);
// Adds the rule, or sets the existing rule's "Applicationname" and
// "LocalAddresses" where they differ from the record. true: something
// changed.
Result<bool> FirewallRuleEnsure(const FirewallRule& rule);
// Removes every rule of that exact name; no error when there is none.
Error FirewallRuleRemove(const std::string& name);
// Whether the rules collection holds a rule of exactly that name.
Result<bool> FirewallRuleExistsByName(IDispatch& rules, const std::string& name);

// The in-memory store's rules as property maps, and its reset.
std::vector<std::map<std::string, Variant>> StoredRulesForTest();
void ClearRulesForTest();

}  // namespace velkor::tun::internal::winfw
