// The fake coordinator of vrnengine and the fixture it is loaded from.
//
// A fixture is a JSON object:
//   "credentials", "node", "server_version", "relay_route": records in the
//     schema's JSON form (the coordinator's answers for every flow a
//     find-node rule sends to the tunnel);
//   "profile_interfaces": {"PROFILE": ["eth0", "wlan0"]};
//   "interfaces": {"eth0": {"udp_routes": 1, "tcp_routes": 0,
//     "hop_prefix": "10.77.0."}}: per interface its route counts and the
//     first hop's address prefix that interface can reach (the others are
//     filtered out as dead entries for it).
#pragma once

#include <memory>
#include <utility>
#include <string>

#include "adapter/fakecoordinator.h"
#include "common/exceptions/error.h"

namespace velkor::tools::vrnengine {

// The fake's relay selection: the recording one, whose FindBestNode gives
// the node, relay route and server version of the fixture to every flow
// (besides recording the call).
class FixtureSelection final : public adapter::testing::FakeRelaySelector {
 public:
  void FindBestNode(adapter::InboundContext& metadata) override;

  std::shared_ptr<const data::Node> node;
  std::shared_ptr<const data::RelayRoute> relay_route;
  std::shared_ptr<const data::ServerVersion> server_version;
};

// The recording coordinator of the tunnel with the fixture's selection.
class FixtureCoordinator final : public adapter::testing::FakeCoordinator {
 public:
  FixtureCoordinator() : FixtureCoordinator(std::make_shared<FixtureSelection>()) {}

  const std::shared_ptr<FixtureSelection> fixture;

 private:
  explicit FixtureCoordinator(const std::shared_ptr<FixtureSelection>& s)
      : FakeCoordinator(PartsOf(s)), fixture(s) {}
  static adapter::testing::FakeCoordinatorParts PartsOf(const std::shared_ptr<FixtureSelection>& s) {
    adapter::testing::FakeCoordinatorParts p;
    p.book = s->Book();
    p.selection = s;
    return p;
  }
};

// Reads the fixture's text into the coordinator's table and answers.
Error LoadFixture(const std::string& text, FixtureCoordinator& coordinator);

}  // namespace velkor::tools::vrnengine
