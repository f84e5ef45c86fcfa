// The servers of relay paths as relay health judges them: banned when they
// answer as no relay, revived when a path through them works, alive when
// any of a node's addresses answered lately; a change republishes the
// relays whose paths pass through the server.
#pragma once

#include <string>
#include <vector>

#include "data/fwd.h"

namespace velkor::coordinator {

struct RelayHealthHooks;

class DeadServers {
 public:
  // hooks: relay health's, which outlive this.
  explicit DeadServers(const RelayHealthHooks& hooks) : hooks_(hooks) {}

  void banDeadServer(const std::string& addr);
  void reviveDeadServer(const std::string& addr);
  void noteRouteServersAlive(const data::NodeRoute* path);
  bool serverAlive(const std::string& addr);
  // The address with the node's other addresses of the same family.
  std::vector<std::string> serverAddrs(const std::string& addr);
  void republishThroughServer(const std::string& addr);

 private:
  const RelayHealthHooks& hooks_;
};

}  // namespace velkor::coordinator
