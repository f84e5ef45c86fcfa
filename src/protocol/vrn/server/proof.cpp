/*
 * Builds the challenges sent to unproven legs, matches answers to them and keeps the list of
 * candidates. The caller reports a packet through heard, sends a challenge if one is due and
 * records its token through issued; a matching token given to answered then takes the candidate
 * off the list. For pipes, challengeFromPing makes the frame and takePingAnswers rebuilds its
 * token from the echoed fields. pings_ must equal the number of ping tokens in list_, so whatever
 * drops tokens also lowers it.
 */
#include "protocol/vrn/server/proof.h"

#include <algorithm>
#include <cstring>

#include "transport/vrn/segment.h"

namespace velkor::protocol::vrn::server {

namespace {

constexpr uint8_t kPingMark = 1;
// How far back a challenge's sequence number goes below the pipe's oldest
// unacknowledged one: far less than half the number space, so the client's
// pipe takes it for an old segment whatever it has received.
constexpr uint32_t kSnBack = 1u << 30;
// How far ahead its stamp goes, at least: an acknowledgement of it would be
// a negative round trip for some twelve days.
constexpr uint32_t kTsAhead = 1u << 30;

uint32_t le32(const uint8_t* b) {
  // The casts come before the shifts: a plain byte would be promoted to int, and its top bit
  // shifted by 24 would reach the sign.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

ProofToken pingToken(uint32_t sn, uint32_t ts) {
  // Zeroed because isPingToken wants nothing but zeros after byte 8.
  ProofToken t{};
  t[0] = kPingMark;
  // Low byte first: pingToken(7, 9) is 1, then 7 0 0 0, then 9 0 0 0, then zeros.
  for (int i = 0; i < 4; i++) {
    t[1 + i] = uint8_t(sn >> (8 * i));
    t[5 + i] = uint8_t(ts >> (8 * i));
  }
  return t;
}

bool isPingToken(const ProofToken& t) {
  return t[0] == kPingMark && std::all_of(t.begin() + 9, t.end(), [](uint8_t b) { return b == 0; });
}

ProofToken randomToken() {
  ProofToken t;
  const UUID r = common::uuid::NewV4();
  // A token must be no longer than a UUID, as its full size is copied from one.
  std::memcpy(t.data(), r.bytes.data(), t.size());
  // Never taken for a ping's token.
  if (t[0] == kPingMark) t[0] = 0;
  return t;
}

std::optional<std::pair<std::vector<uint8_t>, ProofToken>> challengeFromPing(std::span<const uint8_t> frame) {
  auto h = transport::vrn::SegmentHeader::Parse(frame);
  if (!h) return std::nullopt;
  const UUID r = common::uuid::NewV4();
  // Both limits are powers of two, so the masks give 0 to 2^30 - 1.
  const uint32_t back = le32(r.bytes.data()) & (kSnBack - 1);
  const uint32_t ahead = le32(r.bytes.data() + 8) & (kTsAhead - 1);
  // May wrap below zero, which the pipe's circular comparison allows: 99 moved back by 100 is
  // 4294967295, still before 99.
  h->sn = h->sn - back;
  // The sum is 2^30 to 2^31 - 1 ahead, so the difference stays positive as a signed 32-bit number.
  h->ts = h->ts + kTsAhead + ahead;
  h->len = 0;
  std::vector<uint8_t> out(transport::vrn::kOverhead);
  h->Encode(out.data());
  return std::make_pair(std::move(out), pingToken(h->sn, h->ts));
}

size_t takePingAnswers(std::span<uint8_t> payload, uint32_t conv,
                       const std::function<bool(const ProofToken&)>& answered) {
  using transport::vrn::kOverhead;
  size_t at = 0, end = payload.size();
  while (end - at >= kOverhead) {
    auto h = transport::vrn::SegmentHeader::Parse(payload.subspan(at, end - at));
    // Compared by subtraction, since adding a huge len to the offset could overflow; the loop
    // condition keeps the right side from going below zero.
    if (!h || h->conv != conv || h->len > end - at - kOverhead) break;
    const size_t seg = kOverhead + h->len;
    if (h->cmd == transport::vrn::kCmdAck && h->len == 0 && answered(pingToken(h->sn, h->ts))) {
      // Closes the gap and leaves at where it is, so the next turn reads the segment that moved
      // in. With 24-byte headers, an answer at 24 in a payload of 76 pulls 28 bytes down and end
      // becomes 52.
      std::memmove(payload.data() + at, payload.data() + at + seg, end - at - seg);
      end -= seg;
      continue;
    }
    at += seg;
  }
  return end;
}

bool carriesPipeData(std::span<const uint8_t> datagram) {
  using transport::vrn::kOverhead;
  while (datagram.size() >= kOverhead) {
    auto h = transport::vrn::SegmentHeader::Parse(datagram);
    if (!h || h->len > datagram.size() - kOverhead) return false;
    // A ping is a push too, but an empty one, hence the length check.
    if (h->cmd == transport::vrn::kCmdPush && h->len > 0) return true;
    datagram = datagram.subspan(kOverhead + h->len);
  }
  return false;
}

bool sourceProof::heard(const legKey& key, const std::shared_ptr<syncWriter>& writer, runtime::MonoTime now,
                        bool fresh) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const candidate& c) { return c.key == key; });
  if (it == list_.end()) {
    if (list_.size() >= kProofCandidates) {
      // The evicted candidate's ping tokens must leave the count with it.
      for (const auto& t : list_.front().tokens) pings_ -= isPingToken(t) ? 1 : 0;
      list_.erase(list_.begin());
    }
    candidate c;
    c.key = key;
    c.writer = writer;
    c.seen = now;
    if (fresh) c.fresh_at = now;
    // The first gap is not doubled: with steady packets challenges fall due at about 0, 200, 600
    // and 1400 ms, then more slowly up to the cap.
    c.next = now + c.gap;
    c.retries = kChallengeRetries;
    list_.push_back(std::move(c));
    return true;
  }
  // Moved to the back to keep the list ordered by seen. Its tokens go along, so pings_ does not
  // change.
  candidate c = std::move(*it);
  list_.erase(it);
  c.seen = now;
  if (fresh) c.fresh_at = now;
  // Set, not added to: what a source sent long ago buys it nothing now.
  c.retries = kChallengeRetries;
  bool due = now >= c.next;
  if (due) {
    c.gap = std::min(c.gap * 2, kChallengeGapMax);
    c.next = now + c.gap;
  }
  list_.push_back(std::move(c));
  return due;
}

std::vector<legKey> sourceProof::retriesDue(runtime::MonoTime now, runtime::Duration age) {
  std::vector<legKey> out;
  for (auto& c : list_) {
    if (c.key.carrier != nullptr || !c.fresh_at || now - *c.fresh_at > age) continue;
    // Shares next and gap with heard, so a retry also puts off the challenge a packet would draw.
    // After one packet at 0, frequent calls give retries at about 200, 600 and 1400 ms, then none.
    if (c.retries <= 0 || now < c.next) continue;
    c.retries--;
    c.gap = std::min(c.gap * 2, kChallengeGapMax);
    c.next = now + c.gap;
    out.push_back(c.key);
  }
  return out;
}

void sourceProof::issued(const legKey& key, const ProofToken& token) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const candidate& c) { return c.key == key; });
  // A leg pushed out or forgotten meanwhile has no entry, and its token is not kept.
  if (it == list_.end()) return;
  it->tokens.push_back(token);
  pings_ += isPingToken(token) ? 1 : 0;
  while (it->tokens.size() > kProofTokensPerLeg) {
    pings_ -= isPingToken(it->tokens.front()) ? 1 : 0;
    it->tokens.pop_front();
  }
}

bool sourceProof::pingedLast(const legKey& key) const {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const candidate& c) { return c.key == key; });
  return it != list_.end() && !it->tokens.empty() && isPingToken(it->tokens.back());
}

std::optional<sourceProof::candidate> sourceProof::answered(const ProofToken& token) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (std::find(it->tokens.begin(), it->tokens.end(), token) == it->tokens.end()) continue;
    // Counted before the move below takes the tokens away. The leg's other token goes too, so a
    // second answer finds nothing.
    for (const auto& t : it->tokens) pings_ -= isPingToken(t) ? 1 : 0;
    candidate c = std::move(*it);
    list_.erase(it);
    return c;
  }
  return std::nullopt;
}

void sourceProof::forget(const legKey& key) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const candidate& c) { return c.key == key; });
  if (it == list_.end()) return;
  for (const auto& t : it->tokens) pings_ -= isPingToken(t) ? 1 : 0;
  list_.erase(it);
}

std::optional<Socksaddr> sourceProof::newestSource(runtime::MonoTime now, runtime::Duration age) const {
  const candidate* newest = nullptr;
  for (const auto& c : list_) {
    if (c.key.carrier != nullptr || !c.fresh_at || now - *c.fresh_at > age) continue;
    // On a tie the later entry wins, which is the one heard last.
    if (newest == nullptr || *c.fresh_at >= *newest->fresh_at) newest = &c;
  }
  if (newest == nullptr) return std::nullopt;
  return newest->key.source;
}

std::vector<std::pair<legKey, std::shared_ptr<syncWriter>>> sourceProof::unpinged() const {
  std::vector<std::pair<legKey, std::shared_ptr<syncWriter>>> out;
  for (const auto& c : list_) {
    // Also true of a candidate with no tokens at all, so one not yet challenged is included.
    if (std::none_of(c.tokens.begin(), c.tokens.end(), isPingToken)) out.emplace_back(c.key, c.writer);
  }
  return out;
}

bool sourceProof::hasSource() const {
  return std::any_of(list_.begin(), list_.end(), [](const candidate& c) { return c.key.carrier == nullptr; });
}

}  // namespace velkor::protocol::vrn::server
