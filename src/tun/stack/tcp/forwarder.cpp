/*
 * Tracks undecided SYNs in three structures that must change together: pending_ finds a request by
 * its flow, order_ keeps arrival order, and per_source_ counts requests per remote address. OnSyn
 * adds to all three after making room, and Erase takes a request out of all three. Later calls
 * look up the flow and then compare the generation, so a stale one finds nothing. Callbacks are
 * stored and handed back here, not run.
 */
#include "tun/stack/tcp/forwarder.h"

namespace velkor::tun::stack::tcp {

size_t RequestTable::AddressHash::operator()(const Address& a) const {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < a.len; ++i) h = (h ^ a.bytes[i]) * 0x100000001b3ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

RequestTable::Verdict RequestTable::OnSyn(const FlowId& id, const Segment& syn, const RequestLimits& limits,
                                          uint64_t* gen, std::optional<GivenUp>* given_up) {
  if (pending_.count(id)) {
    // A SYN with another initial sequence is a new attempt on a reused
    // tuple; it replaces nothing while the first is undecided.
    return Verdict::kDuplicate;
  }
  // Past this check both caps are at least 1, so a cap that is reached means there is a request to
  // evict and order_.front() exists.
  if (limits.total == 0 || limits.per_source == 0) return Verdict::kFull;
  // Room first: the address's own oldest when it is at its cap, else the
  // oldest of all when the table is full.
  std::optional<Map::iterator> victim;
  if (InFlightFrom(id.remote) >= limits.per_source) {
    for (const FlowId& old : order_) {
      if (old.remote == id.remote) {
        victim = pending_.find(old);
        break;
      }
    }
  } else if (pending_.size() >= limits.total) {
    victim = pending_.find(order_.front());
  }
  if (victim) {
    Entry& e = (*victim)->second;
    // Key and callback are taken out before Erase destroys the entry; without given_up the
    // callback is dropped unrun.
    if (given_up) *given_up = GivenUp{(*victim)->first, e.gen, e.accepting, std::move(e.on_give_up)};
    ++given_up_;
    Erase(*victim);
  }
  uint64_t g = next_gen_++;
  auto order = order_.insert(order_.end(), id);
  pending_.emplace(id, Entry{SynCopy(syn), g, order, false, {}});
  ++per_source_[id.remote];
  if (gen) *gen = g;
  return Verdict::kNew;
}

// The count is lowered first, since it->first dies with pending_.erase. An address whose count
// reaches 0 leaves the map, so per_source_ holds only addresses with pending requests.
void RequestTable::Erase(Map::iterator it) {
  auto src = per_source_.find(it->first.remote);
  if (src != per_source_.end() && --src->second == 0) per_source_.erase(src);
  order_.erase(it->second.order);
  pending_.erase(it);
}

size_t RequestTable::InFlightFrom(const Address& remote) const {
  auto it = per_source_.find(remote);
  return it == per_source_.end() ? 0 : it->second;
}

std::optional<Segment> RequestTable::Syn(const FlowId& id, uint64_t gen) const {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.gen != gen) return std::nullopt;
  return it->second.syn.syn;
}

bool RequestTable::Pending(const FlowId& id, uint64_t gen) const {
  auto it = pending_.find(id);
  return it != pending_.end() && it->second.gen == gen;
}

void RequestTable::SetAccepting(const FlowId& id, uint64_t gen) {
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second.gen == gen) it->second.accepting = true;
}

bool RequestTable::OnGiveUp(const FlowId& id, uint64_t gen, std::function<void()> fn) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.gen != gen) return false;
  it->second.on_give_up = std::move(fn);
  return true;
}

std::optional<Segment> RequestTable::Complete(const FlowId& id, uint64_t gen, bool reset) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.gen != gen) return std::nullopt;
  // Copied because Erase destroys the entry.
  Segment syn = it->second.syn.syn;
  Erase(it);
  if (!reset) return std::nullopt;
  return ResetFor(syn);
}

// next_gen_ goes on counting, so generations handed out earlier do not match later requests.
void RequestTable::Clear() {
  pending_.clear();
  order_.clear();
  per_source_.clear();
}

std::optional<Segment> ResetFor(const Segment& seg) {
  if (seg.Has(kRst)) return std::nullopt;
  Segment r;
  r.src_port = seg.dst_port;
  r.dst_port = seg.src_port;
  if (seg.Has(kAck)) {
    r.seq = seg.ack;
    r.flags = kRst;
  } else {
    // Without an ACK there is no sequence number to borrow from the peer, so the reset
    // acknowledges the segment instead: a bare SYN with seq 1000 gets ack 1001.
    r.seq = 0;
    r.ack = seg.seq + seg.SeqLen();
    r.flags = kRst | kAck;
  }
  return r;
}

}  // namespace velkor::tun::stack::tcp
