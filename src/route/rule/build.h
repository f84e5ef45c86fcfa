// Shared steps of the three rule builders (private to the package).
#pragma once

#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "json/badoption/listable.h"
#include "option/types.h"
#include "route/rule/rule.h"

namespace velkor::route::rule::internal {

using Group = DefaultRuleCore::Group;
template <class T>
using Listable = json::badoption::Listable<T>;

// Entries are lower-cased: names are matched lower-cased, so an entry with a
// capital letter could never match.
std::vector<std::string> LowerEntries(const std::vector<std::string>& entries);

class CoreBuilder {
 public:
  DefaultRuleCore core;
  // The first failure; later steps do nothing.
  Error err;

  void Add(Group group, std::unique_ptr<RuleItem> item) {
    if (!err) core.Add(group, std::move(item));
  }
  void Add(Group group, Result<std::unique_ptr<RuleItem>> item, const char* prefix) {
    if (err) return;
    if (!item.Ok()) {
      err = exceptions::Cause(item.Err(), prefix);
      return;
    }
    core.Add(group, std::move(*item));
  }
  void IPVersion(int version);
  void Domain(const Listable<std::string>& domain, const Listable<std::string>& suffix,
              const Listable<std::string>& keyword, const Listable<std::string>& regex);
  void Ports(const Listable<uint16_t>& source_port, const Listable<std::string>& source_range,
             const Listable<uint16_t>& port, const Listable<std::string>& range);
  void Processes(const Listable<std::string>& name, const Listable<std::string>& path,
                 const Listable<std::string>& path_regex, const Listable<std::string>& package);
  void NetworkState(const std::shared_ptr<adapter::NetworkManager>& manager,
                    const Listable<option::InterfaceType>& type, bool expensive, bool constrained,
                    const Listable<std::string>& ssid, const Listable<std::string>& bssid);
};

std::shared_ptr<adapter::NetworkManager> NetworkManagerFrom(const runtime::Context& ctx);

}  // namespace velkor::route::rule::internal
