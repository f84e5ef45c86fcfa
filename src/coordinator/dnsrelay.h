// The relay of a name lookup: the relays of the lookup's profile (any
// relay with a route when it has none), away from the user's country and
// the avoided one, the nearest to the user, else the first without loss.
// It reads the relay choice's sources and hooks and asks the relay choice
// for the filtered nodes and the stored routes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "adapter/inbound.h"
#include "data/fwd.h"

namespace velkor::coordinator {

class RelayChooser;
struct RelayChoiceHooks;
struct RelayChoiceSources;

class DNSRelayChoice {
 public:
  DNSRelayChoice(RelayChooser& chooser, const RelayChoiceSources& sources, const RelayChoiceHooks& hooks)
      : chooser_(chooser), sources_(sources), hooks_(hooks) {}

  void FindBestNodeForDNS(adapter::InboundContext& md);

  struct Profile {
    adapter::Ref<data::Profile> profile;
    adapter::Ref<data::ProfileState> state;
  };
  // The active, routed profile the lookup belongs to.
  std::optional<Profile> lookupProfile(const adapter::InboundContext& md);
  struct Pool {
    std::vector<adapter::Ref<data::Node>> nodes;
    adapter::Ref<data::ProfileState> state;
    std::string label;
  };
  Pool relayPool(adapter::InboundContext& md);
  adapter::Ref<data::Node> lowestLossNode(const std::vector<adapter::Ref<data::Node>>& pool,
                                          const adapter::InboundContext& md);

 private:
  RelayChooser& chooser_;
  const RelayChoiceSources& sources_;
  const RelayChoiceHooks& hooks_;
};

}  // namespace velkor::coordinator
