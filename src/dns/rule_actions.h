// What the DNS router reads of the DNS rule actions. The actions are the
// route rule package's records (route/rule/action.h), and each of them
// offers the interface of its kind, which the DNS router finds with a cast
// on the action of a matched rule. The method names differ from the
// records' own fields so that one record can be both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  virtual std::string ServerTag() const = 0;
  virtual RouteActionOptions QueryOptions() const = 0;
};

// "route-options": options only; matching goes on.
class DNSRouteOptionsAction {
 public:
  virtual ~DNSRouteOptionsAction() = default;
  virtual RouteActionOptions QueryOptions() const = 0;
};

// "reject": "default" answers REFUSED, "drop" answers nothing.
class DNSRejectAction {
 public:
  virtual ~DNSRejectAction() = default;
  virtual std::string RejectMethod() const = 0;
};

// "predefined": a fixed reply built from the query.
class DNSPredefinedAction {
 public:
  virtual ~DNSPredefinedAction() = default;
  virtual int ResponseCode() const = 0;
  // The records of the answer section the action holds (owner names as given).
  virtual std::vector<message::RR> AnswerRecords() const = 0;
  virtual message::Msg Response(const message::Msg& query) const = 0;
};

}  // namespace velkor::dns
