#include "tun/stack/tcp/forwarder.h"

namespace velkor::tun::stack::tcp {

RequestTable::Verdict RequestTable::OnSyn(const FlowId& id, const Segment& syn, size_t limit) {
  auto it = pending_.find(id);
  if (it != pending_.end()) {
    // A SYN with another initial sequence is a new attempt on a reused
    // tuple; it replaces nothing while the first is undecided.
    return Verdict::kDuplicate;
  }
  if (pending_.size() >= limit) return Verdict::kFull;
  pending_.emplace(id, SynCopy(syn));
  return Verdict::kNew;
}

std::optional<Segment> RequestTable::Syn(const FlowId& id) const {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second.syn;
}

std::optional<Segment> RequestTable::Complete(const FlowId& id, bool reset) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  Segment syn = it->second.syn;
  pending_.erase(it);
  if (!reset) return std::nullopt;
  return ResetFor(syn);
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
    r.seq = 0;
    r.ack = seg.seq + seg.SeqLen();
    r.flags = kRst | kAck;
  }
  return r;
}

}  // namespace velkor::tun::stack::tcp
