// One velkor-relay in the multi-leg topology, made once for a namespace test
// suite and removed with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "impair/legs.h"
#include "impair/relay_process.h"

namespace velkor::protocol::vrn::client::plan::testing {

class RelaySite {
 public:
  // Null with `error` empty when not root or a tool is missing (the tests
  // skip); null with `error` set when the topology or the relay failed.
  // `before_up` runs once the relay is started and before waiting for it;
  // an error text it returns fails the site.
  static std::unique_ptr<RelaySite> Make(const std::string& name, std::vector<tools::impair::LegSpec> legs,
                                         uint16_t relay_port, std::string& error,
                                         const std::function<std::string(tools::impair::LegTopology&)>& before_up = {});
  ~RelaySite();

  tools::impair::LegTopology& topo() { return *topo_; }
  std::filesystem::path relayLog() const { return dir_ / "relay.log"; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<tools::impair::LegTopology> topo_;
  std::unique_ptr<tools::impair::NetnsProcess> relay_;
};

}  // namespace velkor::protocol::vrn::client::plan::testing
