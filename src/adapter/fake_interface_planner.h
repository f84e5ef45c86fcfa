// A recording interface planner for unit tests of the tunnel: the
// profiles' interfaces, route counts and legs from the book's table; every
// call recorded in the book.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator/interface_planner_testing.h"
#include "adapter/fake_book.h"

namespace velkor::adapter::testing {

// Overrides the planner calls that a test wants to steer and leaves the others to
// NoopInterfacePlanner. Its only own state is a shared pointer to a FakeBook, so a test that keeps
// the same pointer can set up answers and read recorded calls while the code under test uses the
// planner.
class FakeInterfacePlanner : public NoopInterfacePlanner {
 public:
  // Pass one book to several fakes to gather their calls in one place. A default argument is
  // evaluated anew at each call, so a planner built without one gets a fresh book.
  explicit FakeInterfacePlanner(std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>())
      : book_(std::move(book)) {}

  std::string EffectiveProfileDefaultInterface(Ref<data::ProfileState> state) override;
  std::vector<std::string> EffectiveProfileNetworkInterfaces(Ref<data::Profile> profile,
                                                             Ref<data::ProfileState> state) override;
  uint32_t EffectiveTcpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) override;
  uint32_t EffectiveUdpRoutesForInterface(Ref<data::ProfileState> state, std::string_view iface) override;
  std::vector<RouteTransportLeg> UnifiedRouteLegsForInterface(Ref<data::ProfileState> state, std::string_view iface,
                                                              std::vector<std::string> keys) override;
  std::vector<std::string> FilterRelayReadyInterfaces(std::vector<std::string> interfaces) override;
  std::string ProfileConnectionInterface(Ref<data::Profile> profile, Ref<data::ProfileState> state) override;
  bool RelayTransportFallbackEnabled(Ref<data::ProfileState> state) override;
  std::vector<common::control::Interface> GetAvailableInterfaces() override;
  bool InterfaceInternetFault(std::string_view iface) override;
  bool GamingPriority() override;

 private:
  const std::shared_ptr<FakeBook> book_;
};

}  // namespace velkor::adapter::testing
