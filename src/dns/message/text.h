// Private: text helpers shared by the printers and the zone reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message/message.h"

namespace velkor::dns::message::internal {

std::string SVCBKeyName(uint16_t key);
std::optional<uint16_t> SVCBKeyByName(std::string_view name);
// The value after "key=" in the record's text form.
std::string SVCBValueText(const SVCBKeyValue& kv);

}  // namespace velkor::dns::message::internal
