// The owner-process record and the searcher contract. The platform searcher
// (socket owner tables) implements Searcher; the router and the rule items
// hold only this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "runtime/context.h"

namespace velkor::process {

struct Info {
  uint32_t ProcessID = 0;
  std::string ProcessPath;  // the full image path
  std::string PackageName;  // empty on this platform
  std::string User;
  int32_t UserId = -1;  // -1: unknown
  bool operator==(const Info&) const = default;
};

class PackageManager;

class Searcher {
 public:
  virtual ~Searcher() = default;
  // network is "tcp" or "udp".
  virtual Result<Info> FindProcessInfo(const runtime::Context& ctx, std::string_view network,
                                       const common::netip::AddrPort& source,
                                       const common::netip::AddrPort& destination) = 0;
};

}  // namespace velkor::process
