// The pending connection requests of the lazy handshake. A peer's SYN
// becomes a request; nothing is answered until the owner decides: Begin
// hands out the SYN to build the endpoint (which then sends the SYN-ACK),
// Complete ends the request with or without a reset. While a request is
// pending, SYNs of the same attempt are ignored.
//
// The slots are shared fairly: one client address holds at most
// per_source of them, and a new attempt always gets one. When its address
// is at its cap, that address's oldest pending request is given up for it;
// when the table is full, the oldest of all is. Requests that never
// complete (dials to addresses that drop, forged sources) thus cannot keep
// real clients out. Each request carries a generation, so that a later
// request on the same addresses and ports is never mistaken for it.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tun/stack/tcp/flow.h"
#include "tun/stack/tcp/segment.h"

namespace velkor::tun::stack::tcp {

inline constexpr size_t kMaxInFlight = 1024;
inline constexpr size_t kMaxInFlightPerSource = 256;

struct RequestLimits {
  // Implicit from a total: the per-address cap keeps its default (never
  // above the total).
  RequestLimits(size_t total_ = kMaxInFlight, size_t per_source_ = kMaxInFlightPerSource)
      : total(total_), per_source(std::min(per_source_, total_)) {}
  size_t total;
  size_t per_source;
};

// A SYN kept beyond the packet it came in (options only; a SYN's data is
// not kept).
struct SynCopy {
  Segment syn;
  explicit SynCopy(const Segment& s) : syn(s) { syn.payload = {}; }
};

class RequestTable {
 public:
  explicit RequestTable(RequestLimits limits = {}) : limits_(limits) {}

  enum class Verdict { kNew, kDuplicate, kFull };
  // A request given up to make room: its owner is told (on_give_up, outside
  // the owner's lock); accepting says Accept had built its endpoint.
  struct GivenUp {
    FlowId id;
    uint64_t gen = 0;
    bool accepting = false;
    std::function<void()> on_give_up;
  };
  Verdict OnSyn(const FlowId& id, const Segment& syn, uint64_t* gen = nullptr, std::optional<GivenUp>* given_up = nullptr) {
    return OnSyn(id, syn, limits_, gen, given_up);
  }
  // The same against limits of the caller's (a forwarder's own). gen gets
  // the new request's generation; given_up the request that made room.
  Verdict OnSyn(const FlowId& id, const Segment& syn, const RequestLimits& limits, uint64_t* gen,
                std::optional<GivenUp>* given_up);
  const RequestLimits& Limits() const { return limits_; }
  // The SYN of a pending request, for building its endpoint.
  std::optional<Segment> Syn(const FlowId& id, uint64_t gen) const;
  bool Pending(const FlowId& id, uint64_t gen) const;
  // Marks the request as having its endpoint (the handshake under way).
  void SetAccepting(const FlowId& id, uint64_t gen);
  // Keeps fn to run should the request be given up; false (fn not kept)
  // when it is no longer pending.
  bool OnGiveUp(const FlowId& id, uint64_t gen, std::function<void()> fn);
  // Ends the request; returns the reset to send for its SYN when asked and
  // the request was pending.
  std::optional<Segment> Complete(const FlowId& id, uint64_t gen, bool reset);
  size_t InFlight() const { return pending_.size(); }
  size_t InFlightFrom(const Address& remote) const;
  uint64_t GivenUpCount() const { return given_up_; }
  void Clear();

 private:
  struct Entry {
    SynCopy syn;
    uint64_t gen;
    std::list<FlowId>::iterator order;
    bool accepting = false;
    std::function<void()> on_give_up;
  };
  struct AddressHash {
    size_t operator()(const Address& a) const;
  };
  using Map = std::unordered_map<FlowId, Entry, FlowIdHash>;
  void Erase(Map::iterator it);

  RequestLimits limits_;
  Map pending_;
  std::list<FlowId> order_;  // oldest first
  std::unordered_map<Address, size_t, AddressHash> per_source_;
  uint64_t next_gen_ = 1;
  uint64_t given_up_ = 0;
};

// The reset that answers a segment matching no connection (RFC 9293
// 3.10.7.1); none for a reset.
std::optional<Segment> ResetFor(const Segment& seg);

}  // namespace velkor::tun::stack::tcp
