// The resolving dialer: a domain destination is looked up through the
// engine's DNS router with fixed query options, then the addresses are
// dialed (raced by family, or one after another) through the inner dialer.
// Address destinations go straight to the inner dialer.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/router.h"
#include "dialer/detour.h"
#include "dialer/network.h"

namespace velkor::dialer {

class ResolveDialer : public common::network::Dialer, public DialerWithUpstream {
 public:
  // The query options as they stand; after the first call with the server's
  // transport filled in.
  virtual adapter::DNSQueryOptions QueryOptions() = 0;
};

// A parallel interface dialer as inner dialer gives a resolving dialer that
// is one too.
std::shared_ptr<ResolveDialer> NewResolveDialer(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer,
                                                bool parallel, std::string server,
                                                adapter::DNSQueryOptions query_options,
                                                runtime::Duration fallback_delay);

}  // namespace velkor::dialer
