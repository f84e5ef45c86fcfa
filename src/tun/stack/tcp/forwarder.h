// The pending connection requests of the lazy handshake. A peer's SYN
// becomes a request; nothing is answered until the owner decides: Begin
// hands out the SYN to build the endpoint (which then sends the SYN-ACK),
// Complete ends the request with or without a reset. While a request is
// pending, SYNs of the same attempt are ignored; with the limit reached,
// SYNs of new attempts are ignored until one completes.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "tun/stack/tcp/flow.h"
#include "tun/stack/tcp/segment.h"

namespace velkor::tun::stack::tcp {

inline constexpr size_t kMaxInFlight = 1024;

// A SYN kept beyond the packet it came in (options only; a SYN's data is
// not kept).
struct SynCopy {
  Segment syn;
  explicit SynCopy(const Segment& s) : syn(s) { syn.payload = {}; }
};

class RequestTable {
 public:
  explicit RequestTable(size_t limit = kMaxInFlight) : limit_(limit) {}

  enum class Verdict { kNew, kDuplicate, kFull };
  Verdict OnSyn(const FlowId& id, const Segment& syn) { return OnSyn(id, syn, limit_); }
  // The same against a limit of the caller's (a forwarder's own).
  Verdict OnSyn(const FlowId& id, const Segment& syn, size_t limit);
  size_t Limit() const { return limit_; }
  // The SYN of a pending request, for building its endpoint.
  std::optional<Segment> Syn(const FlowId& id) const;
  bool Pending(const FlowId& id) const { return pending_.count(id) != 0; }
  // Ends the request; returns the reset to send for its SYN when asked and
  // the request was pending.
  std::optional<Segment> Complete(const FlowId& id, bool reset);
  size_t InFlight() const { return pending_.size(); }
  void Clear() { pending_.clear(); }

 private:
  size_t limit_;
  std::unordered_map<FlowId, SynCopy, FlowIdHash> pending_;
};

// The reset that answers a segment matching no connection (RFC 9293
// 3.10.7.1); none for a reset.
std::optional<Segment> ResetFor(const Segment& seg);

}  // namespace velkor::tun::stack::tcp
