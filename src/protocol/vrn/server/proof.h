// Legs that have not yet shown they receive what is sent to them. Anyone
// with an account can send one packet from any address it forges; a relay
// that fanned a connection's downlink out to every address its packets came
// from would turn one user's download into a flood at each of them. So a new
// UDP source gets nothing but challenges until an answer shows that the
// connection's client got one there; only then is it a leg. The same holds
// for a carrier whose frames are all copies: nothing of its own proves that
// the connection's client is at its end.
//
// Where the connection has a pipe the challenge is the pipe's own ping with
// an unguessable sequence number and time stamp: every client's pipe answers
// a ping with an acknowledgement echoing both, over any of its legs, so
// clients need nothing new. Elsewhere it is a challenge packet
// (wire::buildRelayChallenge) that the client answers with its token; a
// client that does not know it drops it as a forged downlink.
//
// Not locked itself: the route session's mutex guards it. I/O-free: the
// caller sends the challenges it is told are due and hands in the answers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/metadata/addr.h"
#include "common/uuid/uuid.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::server {

using common::metadata::Socksaddr;
using common::uuid::UUID;
using wire::ProofToken;
using wire::syncWriter;

// A UDP source by its address, a carrier by its writer.
struct legKey {
  Socksaddr source;
  const syncWriter* carrier = nullptr;
  bool operator==(const legKey&) const = default;
};

// Unproven legs a route session keeps; the one heard longest ago goes first.
inline constexpr size_t kProofCandidates = 16;
// Challenges answered by one answer: the newest few of a leg stay good, so
// an answer to one that crossed a retry still counts.
inline constexpr size_t kProofTokensPerLeg = 2;
// A leg is challenged on the first packet it sends and then on a later one
// at most once per gap, which doubles from the first up to the last: its
// packets draw no more challenges than there are of them (retries aside).
inline constexpr runtime::Duration kChallengeGap = std::chrono::milliseconds(200);
inline constexpr runtime::Duration kChallengeGapMax = std::chrono::seconds(3);
// While the pipe has data for a connection with no proven leg, each UDP
// source with a fresh packet of its own lately is challenged again on the
// pipe's resends (on the same gaps), at most this many times for each packet
// it sent: a lost answer no longer strands a client whose only message the
// challenge acknowledged. With the two a packet may draw (one before the pipe was
// there, one on the gap), an address gets at most 2 + kChallengeRetries
// challenges, each a small datagram, for every datagram sent from it.
inline constexpr int kChallengeRetries = 3;

// The pipe's conversation number of a connection (wire::pipeConversation).
inline uint32_t conversationOf(const UUID& connection) { return wire::pipeConversation(connection); }

class sourceProof {
 public:
  struct candidate {
    legKey key;
    std::shared_ptr<syncWriter> writer;  // a carrier's
    runtime::MonoTime seen{};
    // The last packet of its own (fresh), not a copy: a replay from an
    // address never makes it the one a reply falls back to.
    std::optional<runtime::MonoTime> fresh_at;
    runtime::MonoTime next{};  // when the next challenge may go
    runtime::Duration gap = kChallengeGap;
    int retries = 0;  // challenges left to it before it sends again
    std::deque<ProofToken> tokens;  // newest last
  };

  // A packet came over key, which is no leg yet (fresh: one the replay
  // window took first): true when a challenge is due now. A new candidate
  // pushes out the one heard longest ago.
  bool heard(const legKey& key, const std::shared_ptr<syncWriter>& writer, runtime::MonoTime now,
             bool fresh = false);
  // The UDP candidates to challenge again now that the pipe has data and no
  // leg: those whose own packet came within age of now, whose gap is over
  // and that have retries left (each spends one and doubles its gap).
  std::vector<legKey> retriesDue(runtime::MonoTime now, runtime::Duration age);
  // The challenge sent over key carries token.
  void issued(const legKey& key, const ProofToken& token);
  // The last challenge over key was a ping.
  bool pingedLast(const legKey& key) const;
  // The candidate a challenge with this token went to; it leaves the list.
  std::optional<candidate> answered(const ProofToken& token);
  void forget(const legKey& key);
  // The UDP candidate whose own packet came last, when that was within age
  // of now.
  std::optional<Socksaddr> newestSource(runtime::MonoTime now, runtime::Duration age) const;
  bool hasSource() const;
  // The candidates none of whose challenges was a ping: those sent before
  // the connection had a pipe, which a client may not have understood.
  std::vector<std::pair<legKey, std::shared_ptr<syncWriter>>> unpinged() const;
  // Some challenge is out that the pipe's acknowledgements may answer.
  bool awaitsPing() const { return pings_ > 0; }
  size_t sizeForTest() const { return list_.size(); }

 private:
  std::vector<candidate> list_;  // ordered by seen, oldest first
  size_t pings_ = 0;             // ping tokens among the candidates'
};

// Challenge tokens. A pipe ping's is its sequence number and time stamp (the
// two fields the acknowledgement echoes), marked as such; any other is
// random.
ProofToken pingToken(uint32_t sn, uint32_t ts);
bool isPingToken(const ProofToken& t);
ProofToken randomToken();

// A ping frame (24 bytes, from the pipe) turned into a challenge: its
// sequence number moved back and its time stamp forward by random amounts,
// so that nobody can guess the acknowledgement. The number stays below what
// the client has received, which its pipe acknowledges and otherwise
// ignores; the stamp stays ahead of the relay's pipe clock for days, so an
// acknowledgement that reached the pipe would give it no round-trip sample.
// The frame and its token; nothing for a frame too short.
std::optional<std::pair<std::vector<uint8_t>, ProofToken>> challengeFromPing(std::span<const uint8_t> frame);

// Takes the acknowledgements of conv's pipe that answer pending pings out of
// payload, in place: answered(token) says whether one was. The new length of
// the payload (the pipe gets the rest). Segments of another conversation, or
// a cut one, end the walk and are left as they are.
size_t takePingAnswers(std::span<uint8_t> payload, uint32_t conv,
                       const std::function<bool(const ProofToken&)>& answered);

// A datagram of the pipe's holds a segment with data (sent or sent again),
// not only acknowledgements or window talk.
bool carriesPipeData(std::span<const uint8_t> datagram);

}  // namespace velkor::protocol::vrn::server
