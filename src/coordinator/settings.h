// The user's client settings as the coordinator keeps them: a record
// replaced whole on every update (never changed in place, so a record once
// handed out stays as it was), merged from the fields an update carries.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "adapter/coordinator.h"
#include "data/coordinator.h"

namespace velkor::option {
struct VelkorProtocol;
}

namespace velkor::coordinator {

using adapter::Ref;

// The construction defaults: route accuracy low (1), protocol TCP and UDP
// (0), IP dual stack (0), real-time optimisation on.
Ref<data::ClientSettings> DefaultClientSettings();

// A copy of stored (none: of nothing) on which every scalar field that
// update carries replaces the stored value, and each list named in
// list_keys (its JSON key, present in the update's text even when empty)
// replaces the stored list.
Ref<data::ClientSettings> MergeClientSettings(const data::ClientSettings* stored,
                                              const data::ClientSettings& update,
                                              const std::set<std::string>& list_keys);

// The list keys of a record without its JSON text: the lists it holds.
std::set<std::string> CarriedLists(const data::ClientSettings& update);

// Two protocol records are equal when both are absent or every field is
// absent in both or present in both with the same value.
bool SameProtocolSettings(const option::VelkorProtocol* a, const option::VelkorProtocol* b);
// The record's JSON, absent fields left out; "null" for none.
std::string ProtocolSettingsJSON(const option::VelkorProtocol* p);

}  // namespace velkor::coordinator
