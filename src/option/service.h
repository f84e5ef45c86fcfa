// Options records of the services, by type word: "resolved".
#pragma once

#include <string_view>

#include "option/shared.h"

namespace velkor::option {

// Listen keys only, refused otherwise; defaults to 127.0.0.53 port 53, which
// are left out again when written.
struct ResolvedServiceOptions : ListenOptions {
  Error UnmarshalJSONContext(const json::Context& ctx, std::string_view raw);
  Result<std::string> MarshalJSONContext(const json::Context& ctx) const;
};

}  // namespace velkor::option
