// What the DNS router reads of the DNS rule actions: the actions are the
// router package's records; each offers the small interface of its kind,
// which the DNS router finds with a cast on the action of a matched rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "adapter/router.h"
#include "common/netip/addr.h"
#include "dns/message/message.h"

namespace velkor::dns {

// The per-query options a route or route-options action sets.
struct RouteActionOptions {
  uint8_t Strategy = 0;  // 0: leaves the query's strategy
  bool DisableCache = false;
  std::optional<uint32_t> RewriteTTL;
  common::netip::Prefix ClientSubnet;  // invalid: unset
};

// "route": the transport tag and its options.
class DNSRouteAction {
 public:
  virtual ~DNSRouteAction() = default;
  virtual std::string Server() const = 0;
  virtual RouteActionOptions Options() const = 0;
};

// "route-options": options only; matching goes on.
class DNSRouteOptionsAction {
 public:
  virtual ~DNSRouteOptionsAction() = default;
  virtual RouteActionOptions Options() const = 0;
};

// "reject": "default" answers REFUSED, "drop" answers nothing.
class DNSRejectAction {
 public:
  virtual ~DNSRejectAction() = default;
  virtual std::string Method() const = 0;
};

// "predefined": a fixed reply built from the query.
class DNSPredefinedAction {
 public:
  virtual ~DNSPredefinedAction() = default;
  virtual int Rcode() const = 0;
  // The records of the answer section the action holds (owner names as given).
  virtual std::vector<message::RR> Answer() const = 0;
  virtual message::Msg Response(const message::Msg& query) const = 0;
};

}  // namespace velkor::dns
