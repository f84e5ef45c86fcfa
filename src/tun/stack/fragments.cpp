/*
 * Collects the fragments of each datagram in an entry found by key, and hands back the joined
 * bytes once they run without a gap from 0 to the known end. Process first expires old entries,
 * then validates the fragment, finds or creates its entry, checks it against the total and its
 * neighbours, stores it and tests for completeness. bytes_ has to equal the sum of the entries'
 * bytes, so entries leave either through Drop or through the completion path, which both subtract
 * them.
 */
#include "tun/stack/fragments.h"

#include <algorithm>

namespace velkor::tun::stack {

namespace {
constexpr uint32_t kMaxDatagram = 65535;
}

void Reassembler::Drop(Iter it) {
  bytes_ -= it->bytes;
  pending_.erase(it);
  dropped_++;
}

std::optional<runtime::MonoTime> Reassembler::NextDeadline() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().deadline;
}

std::optional<runtime::MonoTime> Reassembler::Expire(runtime::MonoTime now) {
  while (!pending_.empty() && pending_.front().deadline <= now) Drop(pending_.begin());
  return NextDeadline();
}

Reassembler::Outcome Reassembler::Process(runtime::MonoTime now, const Key& key, uint32_t offset,
                                          bool more, std::span<const uint8_t> bytes, uint8_t proto,
                                          Datagram* out) {
  Expire(now);

  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.key == key; });
  uint32_t end = offset + static_cast<uint32_t>(bytes.size());
  // For example, offset 65528 with 16 bytes ends at 65544, beyond the limit. Fragment offsets
  // count units of 8 bytes, so a fragment that is not the last must be a non-empty multiple of 8.
  bool bad = end > kMaxDatagram || (more && (bytes.empty() || bytes.size() % 8 != 0));
  if (bad) {
    if (it != pending_.end()) Drop(it);
    return Outcome::kMalformed;
  }
  if (it == pending_.end()) {
    // At the limit the oldest datagram makes room for the new one.
    if (pending_.size() >= limits_.max_datagrams) Drop(pending_.begin());
    pending_.push_back(Entry{key, now + limits_.timeout, {}, std::nullopt, 0, 0});
    it = std::prev(pending_.end());
  }
  Entry& e = *it;

  // The last fragment fixes the length; nothing may reach past it.
  if (!more) {
    if (e.total && *e.total != end) {
      Drop(it);
      return Outcome::kDropped;
    }
    e.total = end;
  }
  if (e.total && end > *e.total) {
    Drop(it);
    return Outcome::kDropped;
  }
  // Catches pieces stored before the end was known: with a piece at 32 to 40, a last fragment
  // ending at 24 drops the datagram. Pieces are sorted and disjoint, so the last one reaches
  // furthest.
  if (!e.pieces.empty() && e.total && e.pieces.back().off + e.pieces.back().b.size() > *e.total) {
    Drop(it);
    return Outcome::kDropped;
  }

  // pos is the first piece at or after offset, so only it and its predecessor need checking for
  // overlap.
  auto pos = std::lower_bound(e.pieces.begin(), e.pieces.end(), offset,
                              [](const Piece& p, uint32_t off) { return p.off < off; });
  // An exact duplicate (a retransmission) is ignored; any other overlap
  // drops the datagram.
  if (pos != e.pieces.end() && pos->off == offset && pos->b.size() == bytes.size() &&
      std::equal(bytes.begin(), bytes.end(), pos->b.begin())) {
    return Outcome::kPending;
  }
  bool overlap = (pos != e.pieces.end() && pos->off < end) ||
                 (pos != e.pieces.begin() && std::prev(pos)->off + std::prev(pos)->b.size() > offset);
  // max_bytes counts all pending datagrams together; the one that would exceed it is dropped, not
  // an older one.
  if (overlap || bytes_ + bytes.size() > limits_.max_bytes) {
    Drop(it);
    return Outcome::kDropped;
  }
  e.pieces.insert(pos, Piece{offset, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  e.bytes += bytes.size();
  bytes_ += bytes.size();
  if (offset == 0) e.first_proto = proto;

  if (!e.total) return Outcome::kPending;
  uint32_t have = 0;
  for (const auto& p : e.pieces) {
    // A piece that does not start where the previous one ended marks a gap still to be filled.
    if (p.off != have) return Outcome::kPending;
    have += static_cast<uint32_t>(p.b.size());
  }
  if (have != *e.total) return Outcome::kPending;

  out->data.clear();
  out->data.reserve(have);
  for (const auto& p : e.pieces) out->data.insert(out->data.end(), p.b.begin(), p.b.end());
  out->first_proto = e.first_proto;
  // A finished datagram bypasses Drop so that it is not counted in dropped_.
  bytes_ -= e.bytes;
  pending_.erase(it);
  return Outcome::kComplete;
}

}  // namespace velkor::tun::stack
