/*
 * Checks uplink relay packets, finds or makes the route session each belongs to, and passes what
 * is fresh to the leg control, pipe or plain relaying hooks. Sessions are looked for in the
 * calling loop's weak memory first, then in the shared cache, and are made under one mutex.
 * Eviction leaves a session's owner and newest packet id in a second cache, which later creation
 * consults. A packet read off its session's loop is copied there and starts again from the first
 * check, so nothing is counted or admitted before that hop. The way back is a plain function that
 * builds one reply per destination.
 */
#include "protocol/vrn/server/intake.h"

#include <cstring>

#include "common/prefetch.h"
#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {

namespace {

// The length is tested first, so memcmp never reads past a payload shorter than the tag.
bool hasLegListTag(std::span<const uint8_t> p) {
  return p.size() >= wire::kLegListTag.size() &&
         std::memcmp(p.data(), wire::kLegListTag.data(), wire::kLegListTag.size()) == 0;
}

// The kinds of lines anyone can make the relay write.
enum logKind { kLogUnknownUser, kLogBadCode, kLogOtherUser, kLogFull, kLogClock };

// A route session with its place in its user's quota.
struct placedSession {
  template <class... A>
  explicit placedSession(std::shared_ptr<void> p, A&&... a) : place(std::move(p)), session(std::forward<A>(a)...) {}
  // Declared ahead of session and so destroyed after it: this hold on the quota place is dropped
  // only once the session's destructor has run.
  std::shared_ptr<void> place;
  routeSession session;
};

// The standard allocator, noting where it put the one block it makes: a
// shared pointer's counts, which a loop fetches ahead.
template <class T>
struct notingAllocator {
  using value_type = T;
  // Points at a local variable of sessionFor. The copy kept with the counts outlives that
  // variable, so nothing but allocate may write through it.
  const void** at;
  explicit notingAllocator(const void** a) : at(a) {}
  // A shared pointer converts the allocator to the type of its own control block; at is carried
  // along, so the address still reaches the same variable.
  template <class U>
  notingAllocator(const notingAllocator<U>& o) : at(o.at) {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    *at = p;
    return p;
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  // Memory comes from std::allocator whatever at says, so an instance can free what another one
  // made.
  template <class U>
  bool operator==(const notingAllocator<U>&) const { return true; }
};

}  // namespace

// Counts lines per kind in windows that open with the first line after the last window ran out.
// With 8 lines of a kind in one window, 5 pass and 3 are held; the next line at least 10 s after
// the window's start passes with "(3 more like it not logged)" added.
std::optional<std::string> logLimiter::pass(int kind, std::string line) {
  const runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  window& w = kinds_[kind];
  // No lines means the window was just made by the map lookup and its start means nothing yet.
  // held is left alone here, so the count reaches the first line of the new window.
  if (w.lines == 0 || now - w.start >= kLogEvery) {
    w.start = now;
    w.lines = 0;
  }
  if (w.lines >= kLogBurst) {
    w.held++;
    return std::nullopt;
  }
  w.lines++;
  if (w.held > 0) {
    line += " (" + std::to_string(w.held) + " more like it not logged)";
    w.held = 0;
  }
  return line;
}

// Both limits are inclusive: an id stamped exactly 120 s behind or ahead passes, anything beyond
// is refused.
packetTime checkPacketTime(const UUID& packet, runtime::WallTime now) {
  const runtime::WallTime at = common::uuid::TimeOfV6(packet);
  if (at < now - kPacketMaxAge) return packetTime::kTooOld;
  if (at > now + kPacketMaxAhead) return packetTime::kAhead;
  return packetTime::kOk;
}

// Zero or a negative time-out becomes 10 s. Fractions are cut off before the lower bound applies:
// 400 ms gives 0 and then 1, while 2.5 s gives 2.
int64_t relayCacheAgeSeconds(runtime::Duration udp_timeout) {
  if (udp_timeout <= runtime::Duration::zero()) udp_timeout = std::chrono::seconds(10);
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(udp_timeout).count());
}

// The evict callback holds this and uses hooks_ and retired_, both declared ahead of sessions_ so
// that they are built before it and destroyed after it. retired_ does not renew on lookup, unlike
// the other two caches.
relayIntake::relayIntake(const userTable& users, runtime::Duration udp_timeout, relayIntakeHooks hooks,
                         runtime::Clock& clock, size_t sessions_per_user)
    : users_(users),
      hooks_(std::move(hooks)),
      clock_(clock),
      limiter_(clock),
      sources_(common::cache::WithAge(relayCacheAgeSeconds(udp_timeout)), common::cache::WithUpdateAgeOnGet(),
               common::cache::WithClock(clock)),
      retired_(common::cache::WithAge(kRetiredMemorySeconds), common::cache::WithSize(kRetiredCapacity),
               common::cache::WithClock(clock)),
      quota_(sessions_per_user),
      cacheAge_(relayCacheAgeSeconds(udp_timeout)),
      sessions_(common::cache::WithAge(relayCacheAgeSeconds(udp_timeout)), common::cache::WithUpdateAgeOnGet(),
                common::cache::WithClock(clock),
                common::cache::WithEvict([this](const UUIDBytes& id, const std::shared_ptr<routeSession>& s) {
                  // Runs under the cache's lock: the hook must not come back here.
                  if (s) {
                    // From here heldFor refuses the session, so a loop that still remembers it
                    // falls back to sessionFor, where the retired entry decides about the packet.
                    s->leaveCache();
                    retired_.Store(id, retiredSession{s->userID(), s->newestPacket()});
                  }
                  if (hooks_.closeSession) {
                    UUID u;
                    u.bytes = id;
                    hooks_.closeSession(u);
                  }
                })) {}

// Replaces the whole per-loop memory, so entries and slots pointing into it end here. With null
// the vector is empty and packets go through the shared caches.
void relayIntake::setLoops(common::ioloop::LoopGroup* loops) {
  loops_ = loops;
  steady_ = std::vector<steadyPart>(loops != nullptr ? loops->Size() : 0);
}

void relayIntake::steadyEntry::fetchAhead() const {
  // Hinted for writing because locking the weak pointer raises a count in that block. A prefetch
  // does not fault on a stale address, so the session may be gone by now.
  if (counts != nullptr) __builtin_prefetch(counts, 1);
  if (at != nullptr) common::PrefetchLines(at, sizeof(routeSession));
}

// An entry renewed in second 1000 serves that user's datagrams of second 1000; the first one of
// 1001 gets null and goes to the cache, which renews the age. Another user's packet gets null too,
// so that sessionFor can judge it.
std::shared_ptr<routeSession> relayIntake::steadyEntry::heldFor(const UUID& u, int64_t sec) const {
  if (sessionSec != sec || user != u) return nullptr;
  auto s = session.lock();
  return s && !s->leftCache() ? s : nullptr;
}

relayIntake::steadyPart* relayIntake::steadyHere() {
  // Covers loops_ being null as well, since setLoops then leaves steady_ empty.
  if (steady_.empty()) return nullptr;
  common::ioloop::Loop* here = loops_->Here();
  return here != nullptr && here->Index() < steady_.size() ? &steady_[here->Index()] : nullptr;
}

namespace {

struct idHalves {
  uint64_t lo, hi;
};
// memcpy reads the bytes without alignment demands. The halves are in the machine's own byte
// order, which is enough as they are compared only with each other.
idHalves halvesOf(const UUID& id) {
  idHalves h;
  std::memcpy(&h.lo, id.bytes.data(), 8);
  std::memcpy(&h.hi, id.bytes.data() + 8, 8);
  return h;
}

}  // namespace

relayIntake::steadyEntry* relayIntake::steadyFind(steadyPart& part, const UUID& connection) {
  if (!part.slots) return nullptr;
  const idHalves id = halvesOf(connection);
  // On a little-endian machine this takes bytes 12 to 15: 05 04 00 00 reads as 1029, which is slot
  // 5 of 1024. Both halves are compared below, since other ids share the slot.
  steadySlot& slot = part.slots[(id.hi >> 32) % kSteadySlots];
  if (slot.entry != nullptr && slot.lo == id.lo && slot.hi == id.hi) return slot.entry;
  auto it = part.map.find(connection.bytes);
  if (it == part.map.end()) return nullptr;
  // The slot may keep the address because an unordered_map does not move its elements when it
  // grows; only erasing ends it.
  slot = {id.lo, id.hi, &it->second};
  return &it->second;
}

// May erase other entries of the part, so a caller must not hold an entry pointer across this
// call. handleRelayPacket calls it only when it has none.
relayIntake::steadyEntry& relayIntake::steadyEntryOf(steadyPart& part, const UUID& connection) {
  if (steadyEntry* e = steadyFind(part, connection)) return *e;
  if (!part.slots) part.slots = std::make_unique<steadySlot[]>(kSteadySlots);
  // sweepAt starts at 0, so the first entry triggers a sweep of an empty map, which sets the limit
  // to 64. A later sweep that leaves 50 entries sets it to 100.
  if (part.map.size() >= part.sweepAt) {
    // Amortised: a sweep at twice the size the last one left. The slots
    // may name what it lets go.
    std::erase_if(part.map, [](const auto& e) {
      auto s = e.second.session.lock();
      return !s || s->leftCache();
    });
    std::fill_n(part.slots.get(), kSteadySlots, steadySlot{});
    part.sweepAt = std::max<size_t>(64, 2 * part.map.size());
  }
  steadyEntry& e = part.map[connection.bytes];
  const idHalves id = halvesOf(connection);
  part.slots[(id.hi >> 32) % kSteadySlots] = {id.lo, id.hi, &e};
  return e;
}

void relayIntake::log(int kind, std::string_view level, std::string line) {
  // Tested before the limiter, so that without a log hook no window fills. The limiter's lock is
  // released again before the hook runs.
  if (!hooks_.log) return;
  if (auto pass = limiter_.pass(kind, std::move(line))) hooks_.log(level, *pass);
}

// A renewing lookup also tells the session its new expiry, in the whole seconds of the caches'
// clock; a peek leaves both as they are.
std::shared_ptr<routeSession> relayIntake::session(const UUID& connection, bool refresh) {
  auto& part = sessions_.of(connection.bytes);
  if (!refresh) {
    auto got = part.Peek(connection.bytes);
    return got.found ? got.value : nullptr;
  }
  auto got = part.LoadWithExpire(connection.bytes);
  if (!got.found) return nullptr;
  if (got.value && got.expires) {
    got.value->cachedUntil(wholeSecond(*got.expires));
  }
  return got.value;
}

relayIntake::sourceKey relayIntake::sourceKey::of(const Socksaddr& s) {
  sourceKey k;
  k.ip = s.Addr.As16();
  k.zone = std::string(s.Addr.Zone());
  k.port = s.Port;
  // Tells an IPv4 address from its IPv4-mapped IPv6 form, which has the same 16 bytes.
  k.v4 = s.Addr.Is4();
  return k;
}

std::optional<UUID> relayIntake::connectionOf(const Socksaddr& source) {
  // Only IP sources are ever stored, so others need no lookup. A hit renews the source's age.
  if (!source.IsIP()) return std::nullopt;
  const sourceKey key = sourceKey::of(source);
  auto got = sources_.of(key).Load(key);
  if (!got.found) return std::nullopt;
  return got.value;
}

// Looks without the mutex first, since most packets name a session that exists, and takes it only
// to create one. packet is null when the caller has no packet id; the replay test is then skipped.
std::shared_ptr<routeSession> relayIntake::sessionFor(const userSession& user, const UUID& connection,
                                                      const std::string& game_network, const UUID* packet,
                                                      bool* foreign, bool* full) {
  auto s = session(connection, true);
  if (!s) {
    std::lock_guard lock(sessionCreateMu_);
    // Another thread may have made the session while this one waited. Without the second look its
    // entry would be replaced, and the connection would have two replay windows.
    s = session(connection, true);
    if (!s) {
      // A peek, so asking does not prolong the memory: it runs from the eviction.
      auto retired = retired_.Peek(connection.bytes);
      if (retired.found && retired.value.owner != user.userID) {
        if (foreign) *foreign = true;
        return nullptr;
      }
      // An id equal to the newest one is refused too; only a later one can open the connection
      // again.
      if (retired.found && packet != nullptr &&
          wire::replayWindow::positionOf(*packet) <= retired.value.newest) {
        return nullptr;
      }
      auto place = quota_.admit(user.userID);
      if (!place) {
        // Timed-out sessions leave the cache only when it is next touched.
        sessions_.DeleteExpired();
        // An evicted session gives its place back when its last shared pointer goes, so this can
        // still fail while someone holds one.
        place = quota_.admit(user.userID);
      }
      if (!place) {
        if (full) *full = true;
        return nullptr;
      }
      // Not made with its control block: a loop's weak memory of it must
      // not hold its storage.
      auto* made =
          new placedSession(std::move(place), user.routes, user.userID, game_network, user.usage, clock_, user.sessionID);
      const void* counts = nullptr;
      std::shared_ptr<placedSession> placed(made, std::default_delete<placedSession>(),
                                            notingAllocator<placedSession>(&counts));
      // Shares ownership of the whole placedSession but points at its session member, so the last
      // holder's release also ends the place.
      s = std::shared_ptr<routeSession>(placed, &placed->session);
      s->noteCounts(counts);
      // The test above covers only the packet that makes the session; this carries the bound over
      // to the ones that follow.
      if (retired.found) s->raiseFloor(retired.value.newest);
      // The cache reads its clock after this one.
      s->cachedUntil(wholeSecond(clock_.Wall()) + cacheAge_);
      if (loops_ != nullptr) {
        common::ioloop::Loop* here = loops_->Here();
        s->setLoop(here != nullptr ? here : &loops_->For(conversationOf(connection)));
      }
      // Stored last: once in the cache the session can be met by other threads, which need its
      // floor, expiry and loop already set.
      sessions_.of(connection.bytes).Store(connection.bytes, s);
    }
  }
  // Meets sessions that were found as well as the one just made, so an existing session is never
  // returned to another user.
  if (s->userID() == user.userID) return s;
  if (foreign) *foreign = true;
  return nullptr;
}

// Also gives nothing when the user holds all of its places; the caller is not told which reason
// applied.
std::optional<Socksaddr> relayIntake::trackRelaySource(const userSession& user, const Socksaddr& source,
                                                       const UUID& connection,
                                                       const std::shared_ptr<syncWriter>& carrier,
                                                       const std::string& game_network) {
  auto s = sessionFor(user, connection, game_network, nullptr, nullptr);
  if (!s) return std::nullopt;
  return registerLeg(*s, source, carrier, game_network);
}

Socksaddr relayIntake::registerLeg(routeSession& s, const Socksaddr& source, const std::shared_ptr<syncWriter>& carrier,
                                   const std::string& game_network) {
  s.setGameNetwork(game_network);
  if (carrier) {
    s.addTCPCarrier(carrier);
  } else {
    s.addSource(source);
  }
  auto first = s.firstSource();
  return first ? *first : source;
}

std::string relayIntake::resolveGameNetwork(const Socksaddr& destination, std::string network, const UUID& connection) {
  // Renews the session's age. s may be null, and the resolver is then called without a session.
  auto s = session(connection, true);
  return resolveRelayGameNetwork(destination.Port, std::move(network), s.get());
}

void relayIntake::removeTCPCarrier(const UUID& connection, const syncWriter* w) {
  // Looked up without renewing, so that a carrier's end does not lengthen the session's life.
  if (auto s = session(connection, false)) s->removeTCPCarrier(w);
}

bool relayIntake::takeUserLegList(const UUID& user) {
  const runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(gatesMu_);
  // Swept only at the limit. Gates that are not full stay, as dropping one would hand its user a
  // new burst, so the map can grow past kUserGatesKept.
  if (userGates_.size() >= kUserGatesKept) {
    for (auto it = userGates_.begin(); it != userGates_.end();) it = it->second.full(now) ? userGates_.erase(it) : ++it;
  }
  auto it = userGates_.try_emplace(user, kLegListsUserBurst, kLegListsUserPerSecond).first;
  return it->second.take(now);
}

void relayIntake::handleRelayPacket(std::span<uint8_t> packet, const Socksaddr* source,
                                    const std::shared_ptr<syncWriter>& carrier) {
  // A datagram's memory on its loop: carriers' frames are read off it. Met
  // as soon as the ids are read, so what it leads to is fetched while the
  // code is checked.
  steadyPart* part = source != nullptr && !carrier ? steadyHere() : nullptr;
  struct found {
    steadyPart* part;
    steadyEntry* entry = nullptr;
  } early{part};
  // Runs before the packet's code is verified, so it touches no session state: it finds the entry
  // and asks for memory. It is passed as a plain function pointer, which is why its state comes
  // through ctx.
  auto meet = [](void* ctx, const relayPacket& fields) {
    auto* f = static_cast<found*>(ctx);
    f->entry = steadyFind(*f->part, fields.connection);
    if (f->entry != nullptr) f->entry->fetchAhead();
  };
  auto checked = checkRelayPacket(packet, users_, part != nullptr ? +meet : nullptr, &early);
  const relayPacket& p = checked.packet;
  switch (checked.verdict) {
    case relayVerdict::kMalformed:
      return;
    case relayVerdict::kUnknownUser:
      log(kLogUnknownUser, "error", "user session not found for userID: " + p.user.String());
      return;
    case relayVerdict::kBadCode:
      log(kLogBadCode, "info", "HMAC verification failed: " + p.user.String());
      return;
    case relayVerdict::kBadPacketId:
    case relayVerdict::kOk:
      break;
  }
  // Datagrams count whole, copies over the session's legs included; frames
  // with their length field.
  auto count = [&] {
    // A packet of length 100 adds 100 as a datagram and 102 as a carrier frame.
    if (checked.user->usage) checked.user->usage->relayUp += p.length + (source == nullptr ? 2 : 0);
  };
  // Only kBadPacketId gets this far: the user is known, so the bytes count, but the packet goes no
  // further.
  if (checked.verdict != relayVerdict::kOk) {
    count();
    return;
  }
  // Read once, so that the time check and the caches' second below agree.
  const runtime::WallTime wall = clock_.Wall();
  if (const packetTime t = checkPacketTime(p.packet, wall); t != packetTime::kOk) {
    // A capture replayed after the memory of its connection ended, or a
    // client whose clock is far off: nothing of it is the user's traffic.
    const auto off = std::chrono::round<std::chrono::seconds>(wall - common::uuid::TimeOfV6(p.packet));
    // off is positive for a stamp in the past; the sign is dropped and the wording tells the side,
    // as in "150 s behind".
    log(kLogClock, "info",
        "relay packet dropped: its id is stamped " + std::to_string(off.count() < 0 ? -off.count() : off.count()) +
            " s " + (t == packetTime::kTooOld ? "behind" : "ahead of") + " this relay's clock, userID: " +
            p.user.String());
    return;
  }

  const Socksaddr from = source != nullptr ? *source : Socksaddr{};
  const std::string game_network = p.udp == 1 ? "udp" : "tcp";
  // The caches' second (their ages are whole seconds of this clock).
  const int64_t sec = wholeSecond(wall);
  steadyEntry* steady = early.entry;
  std::shared_ptr<routeSession> s;
  if (steady != nullptr) s = steady->heldFor(p.user, sec);
  bool foreign = false, full = false;
  if (!s) {
    s = sessionFor(*checked.user, p.connection, game_network, &p.packet, &foreign, &full);
    // An entry belongs to one loop's part, so it is kept only for a session that runs on this
    // loop.
    if (s && part != nullptr && s->loop() != nullptr && s->loop()->InLoop()) {
      // Renewed (or made) in the cache just now, and run on this loop.
      if (steady == nullptr) steady = &steadyEntryOf(*part, p.connection);
      steady->session = s;
      steady->counts = s->counts();
      steady->at = s.get();
      steady->user = p.user;
      // sec was read before the lookup. If the second turned in between, the entry merely looks
      // older and the next datagram renews once more.
      steady->sessionSec = sec;
    } else {
      steady = nullptr;
    }
  }
  if (!s) {
    // Older than the connection's ended session: a replay, dropped silently.
    if (foreign) {
      log(kLogOtherUser, "info",
          "relay packet dropped: connUUID=" + p.connection.String() + " is not of userID: " + p.user.String());
    }
    if (full) {
      log(kLogFull, "info",
          "relay packet dropped: connUUID=" + p.connection.String() + ": userID: " + p.user.String() + " holds " +
              std::to_string(quota_.perUser()) + " connections");
    }
    return;
  }
  // The copied packet passes all checks again there, and the hop ends because InLoop then holds.
  // The bytes and the address are copied since both belong to the caller, and this object has to
  // outlive what is queued.
  if (common::ioloop::Loop* owner = s->loop(); owner != nullptr && !owner->InLoop() && hooks_.onLoop) {
    // Another leg's copy may be on the connection's loop now: the window
    // meets them in one order there, and the first fresh one marks its leg.
    auto copy = std::make_shared<std::vector<uint8_t>>(packet.begin(), packet.end());
    std::optional<Socksaddr> at;
    if (source != nullptr) at = *source;
    hooks_.onLoop(*owner, [this, copy, at, carrier] {
      handleRelayPacket(*copy, at ? &*at : nullptr, carrier);
    });
    return;
  }
  // Datagrams differ by address with a null writer; carrier frames share an empty address and
  // differ by writer.
  const legKey key{from, carrier.get()};
  const packetAdmission admitted = s->admit(p.packet, checked.user->sessionID, key);
  // A challenge over the key once the packet is dealt with: the pipe the
  // packet makes answers it at once.
  bool challenge = false;
  // Its destructor sends the challenge on whichever return is taken below. due is a reference, so
  // it sees the value challenge has at that moment, and it is declared after s and key so that
  // both still exist then.
  struct challengeAfter {
    relayIntake& in;
    routeSession& s;
    const legKey& key;
    const std::shared_ptr<syncWriter>& carrier;
    const relayPacket& p;
    const bool& due;
    ~challengeAfter() {
      if (due && in.hooks_.challenge) in.hooks_.challenge(s, key, carrier, p.destination, p.connection);
    }
  } after{*this, *s, key, carrier, p, challenge};
  if (!admitted.fresh && !admitted.known) {
    // A copy over something that is no leg: a replay from elsewhere, or a
    // leg of the client whose copies come late, which the challenge tells
    // apart. Not the user's traffic until then.
    challenge = s->noteLeg(key, carrier, false);
    return;
  }
  count();
  // A run of 500 datagrams from one address within a second renews its entry once. Two addresses
  // taking turns renew on each datagram, as only the last source is remembered.
  if (source != nullptr && from.IsIP() && !(steady != nullptr && steady->sourceSec == sec && steady->source == from)) {
    // A cached source keeps its first connection.
    const sourceKey at = sourceKey::of(from);
    (void)sources_.of(at).LoadOrStore(at, [&] { return p.connection; });
    if (steady != nullptr) {
      steady->source = from;
      steady->sourceSec = sec;
    }
  }
  s->setGameNetwork(game_network);
  challenge = s->noteLeg(key, carrier, admitted.fresh);
  // A copy over a known leg has done its work by refreshing the leg; its payload must not be
  // delivered twice.
  if (!admitted.fresh) return;
  // Consumed whether or not the token proves anything, so an answer never reaches the pipe.
  if (auto token = wire::decodeProofAnswer(p.payload)) {
    (void)s->prove(*token);
    return;
  }
  // The session's gate is asked first, and the user's allowance is spent only if that one lets the
  // list through. A refused list is dropped whole.
  if (hasLegListTag(p.payload) && !(s->takeLegList(clock_.Now()) && takeUserLegList(p.user))) return;
  if (hooks_.legControl && hooks_.legControl(*s, p.destination, carrier.get(), p.connection, from, p.payload)) return;
  std::span<uint8_t> payload = p.payload;
  if (s->awaitsPing()) {
    // A pipe acknowledgement answering a challenge is the relay's, not the pipe's.
    payload = payload.first(takePingAnswers(payload, conversationOf(p.connection),
                                            [&](const ProofToken& t) { return s->prove(t); }));
    if (payload.empty()) return;
  }
  if (hooks_.feedPipe) {
    // Stands in where no entry is kept; what the hub leaves in it is forgotten on return.
    std::weak_ptr<void> none;
    if (hooks_.feedPipe(p.destination, game_network, p.connection, p.user, from, payload,
                        steady != nullptr ? steady->pipe : none)) {
      return;
    }
  }
  // A carrier frame that nothing took is dropped, never relayed.
  if (carrier) return;
  // Keyed by the first source rather than this packet's, so that a flow keeps its mapping when
  // another leg carries it.
  const auto first = s->firstSource();
  if (hooks_.relayPlain) hooks_.relayPlain(payload, first ? *first : from, p.destination, p.user);
}

std::vector<std::pair<Socksaddr, std::vector<uint8_t>>> buildReplies(const routeSnapshot& snapshot,
                                                                      const Socksaddr& origin, const UUID& connection,
                                                                      const UUID& packet_id,
                                                                      std::span<const uint8_t> payload) {
  std::vector<std::pair<Socksaddr, std::vector<uint8_t>>> out;
  auto to_all = fanOutSources(snapshot);
  // The unproven source is used only when there is no other destination.
  if (to_all.empty() && snapshot.unproven) to_all.push_back(*snapshot.unproven);
  for (const auto& to : to_all) {
    auto pkt = wire::buildDownlinkRelayPacket(snapshot.key, origin, connection, packet_id, payload);
    // The inputs are the same for each destination, so a failure would repeat; what was built so
    // far is returned, possibly nothing.
    if (!pkt.Ok()) break;
    out.emplace_back(to, std::move(*pkt));
  }
  return out;
}

}  // namespace velkor::protocol::vrn::server
