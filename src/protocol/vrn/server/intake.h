// Relay packet intake: every uplink relay packet, from a UDP datagram or a
// carrier frame, passes the checks, meets its connection's route session and
// is handed to leg control, the pipe hub or plain relaying, which are hooks
// here (the hub, the leg record and the NAT table come with their own code).
//
// A route session belongs to the user whose packet made it: other users'
// packets naming its connection UUID are dropped. Packet ids stamped too far
// from the relay's clock are refused, and each session's replay window takes
// every packet id once; a copy that is not fresh refreshes a leg the session
// lists. A new UDP source, or a carrier with copies only, becomes a leg once
// it answers a challenge (proof.h): until then nothing but challenges goes
// to it, so neither forged source addresses nor replayed bytes from another
// address get a connection's downlink. Leg lists pass a gate per session and
// per user before they are decoded.
//
// Caches: sources (client address → first connection UUID) and sessions
// (connection UUID → route session) age with the UDP time-out, refreshed on
// every refreshing lookup; retired keeps an evicted session's owner and
// newest packet id for kRetiredMemory, so a replay right after the session
// ended neither starts a new one nor hands the UUID to another user.
// Both caches are split by key hash, each part with its own lock: the loops
// of several cores look them up for every datagram and seldom meet on one
// lock or line. Their entries only age, so the split changes no entry's
// life. sessionCreateMu_ makes the check-then-create of a route session
// atomic.
// Each data loop also remembers, by connection, the route session its
// datagrams met there, when each cache entry was last renewed and the
// hub's pipe: a datagram from the same source within the same second of
// the caches' clock would renew nothing (their ages are whole seconds), so
// it takes the session from there, with no lock and no shared line. The
// memory is weak and checked against the session's leaving the cache, so
// it never keeps a session past its eviction.
// Hooks are called with no lock held.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cache/lrucache.h"
#include "common/keyhash/keyhash.h"
#include "protocol/vrn/server/checks.h"
#include "protocol/vrn/server/route_session.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::server {

using UUIDBytes = std::array<uint8_t, 16>;

// The whole second of a wall time: the caches' ages are whole seconds.
inline int64_t wholeSecond(runtime::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An ageing cache in parts by key hash (entries only age: no size limit
// whose order the parts would split).
template <class K, class V, size_t N = 16>
class splitCache {
 public:
  template <class... Options>
  explicit splitCache(const Options&... options) {
    for (auto& p : parts_) p = std::make_unique<common::cache::LruCache<K, V>>(options...);
  }
  common::cache::LruCache<K, V>& of(const K& key) { return *parts_[hash_(key) % N]; }
  void DeleteExpired() {
    for (auto& p : parts_) p->DeleteExpired();
  }

 private:
  const common::keyhash::StdHash<K> hash_;  // seeded once: a key keeps its part
  std::array<std::unique_ptr<common::cache::LruCache<K, V>>, N> parts_;
};

struct relayIntakeHooks {
  // Leg lists and close notices; true when the packet was consumed. The
  // route session is the one the packet was admitted to, so the hook looks
  // nothing up again.
  std::function<bool(routeSession& session, const Socksaddr& destination, syncWriter* carrier,
                     const UUID& connection, const Socksaddr& source, std::span<uint8_t> payload)>
      legControl;
  // The pipe hub; true when the packet was consumed. pipe: the pipe the hub
  // took the connection's segments to last from this loop (empty at first,
  // and for a datagram off the loops): the hub feeds that one while it
  // lives instead of looking the connection up, and leaves the one it
  // found there.
  std::function<bool(const Socksaddr& destination, const std::string& game_network, const UUID& connection,
                     const UUID& user, const Socksaddr& source, std::span<uint8_t> payload,
                     std::weak_ptr<void>& pipe)>
      feedPipe;
  // Plain relaying of a datagram through the NAT table, keyed by the
  // connection's first source; user: the connection's owner.
  std::function<void(std::span<uint8_t> payload, const Socksaddr& first_source, const Socksaddr& destination,
                     const UUID& user)>
      relayPlain;
  // A route session left the cache: its pipe session ends.
  std::function<void(const UUID& connection)> closeSession;
  // A challenge is due over key (a carrier's with its writer): the hook
  // sends one and tells the session its token (routeSession::issued).
  std::function<void(routeSession& session, const legKey& key, const std::shared_ptr<syncWriter>& carrier,
                     const Socksaddr& destination, const UUID& connection)>
      challenge;
  // level ("error", "info") and the line.
  std::function<void(std::string_view level, const std::string& line)> log;
  // Runs fn on the connection's loop, later (unset: the packet is taken
  // where it was read).
  std::function<void(common::ioloop::Loop& loop, std::function<void()> fn)> onLoop;
};

// A "udp_timeout" below 1 s counts as 1 s: an age of 0 would keep entries for ever.
int64_t relayCacheAgeSeconds(runtime::Duration udp_timeout);

inline constexpr int64_t kRetiredMemorySeconds = 240;
// Packet ids stamped further from this relay's wall clock are refused. A
// connection's replay memory ends kRetiredMemorySeconds after its route
// session did; an older id, or one stamped ahead that would age past that
// memory, would start the connection anew for whoever replays it. A
// client's clock may be off by up to kPacketMaxAhead either way.
inline constexpr runtime::Duration kPacketMaxAge = std::chrono::seconds(120);
inline constexpr runtime::Duration kPacketMaxAhead = std::chrono::seconds(120);
static_assert(kPacketMaxAge + kPacketMaxAhead <= std::chrono::seconds(kRetiredMemorySeconds));

enum class packetTime { kOk, kTooOld, kAhead };
// A version 6 packet id's stamp against the relay's wall clock.
packetTime checkPacketTime(const UUID& packet, runtime::WallTime now);
inline constexpr int64_t kRetiredCapacity = 65536;
// Users whose leg-list gates were touched, beyond which full gates are let go.
inline constexpr size_t kUserGatesKept = 4096;
// Route sessions one user holds at once: every fresh packet naming a new
// connection UUID makes one, for the UDP time-out.
inline constexpr size_t kRouteSessionsPerUser = 1024;
// Lines of one kind logged per kLogEvery; the rest are counted.
inline constexpr int kLogBurst = 5;
inline constexpr runtime::Duration kLogEvery = std::chrono::seconds(10);

// What anyone on the network can make the relay log, held to kLogBurst
// lines per kind and kLogEvery; the next line let through tells how many
// were held back since the last.
class logLimiter {
 public:
  explicit logLimiter(runtime::Clock& clock) : clock_(clock) {}
  // The line to log, or nothing when it is held back.
  std::optional<std::string> pass(int kind, std::string line);

 private:
  struct window {
    runtime::MonoTime start{};
    int lines = 0;
    uint64_t held = 0;
  };
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<int, window> kinds_;  // guarded by mu_
};

class relayIntake {
 public:
  relayIntake(const userTable& users, runtime::Duration udp_timeout, relayIntakeHooks hooks,
              runtime::Clock& clock = runtime::SystemClock(), size_t sessions_per_user = kRouteSessionsPerUser);

  // source: the datagram's sender, or nothing for a carrier frame. One for
  // a connection that runs on another loop is handed there (a copy).
  void handleRelayPacket(std::span<uint8_t> packet, const Socksaddr* source, const std::shared_ptr<syncWriter>& carrier);
  // The loops connections run on: a new route session takes the loop it is
  // made on, or one by its conversation when made off them. Set before use.
  void setLoops(common::ioloop::LoopGroup* loops);
  // Finds or creates the route session and registers the source or carrier;
  // the connection's first source, else the given one. Nothing when the
  // connection belongs to another user.
  std::optional<Socksaddr> trackRelaySource(const userSession& user, const Socksaddr& source, const UUID& connection,
                                            const std::shared_ptr<syncWriter>& carrier,
                                            const std::string& game_network);
  std::string resolveGameNetwork(const Socksaddr& destination, std::string network, const UUID& connection);
  void removeTCPCarrier(const UUID& connection, const syncWriter* w);
  // refresh: whether the lookup renews the session's age.
  std::shared_ptr<routeSession> session(const UUID& connection, bool refresh);
  // Timed-out route sessions leave now (their pipe sessions end with them),
  // not when the cache is next stored to: a relay nobody sends to holds
  // nothing for long.
  void expireSessions() { sessions_.DeleteExpired(); }
  // The connection UUID first seen from a source.
  std::optional<UUID> connectionOf(const Socksaddr& source);

 private:
  struct retiredSession {
    UUID owner;
    wire::replayWindow::position newest;
  };
  // The connection's session, made for user when there is none; null when
  // it belongs to another user (foreign set), the packet is older than an
  // ended one's, or the user holds all of its places (full set).
  std::shared_ptr<routeSession> sessionFor(const userSession& user, const UUID& connection,
                                           const std::string& game_network, const UUID* packet, bool* foreign,
                                           bool* full = nullptr);
  // Registers the source or carrier; the connection's first source, else the given one.
  Socksaddr registerLeg(routeSession& s, const Socksaddr& source, const std::shared_ptr<syncWriter>& carrier,
                        const std::string& game_network);
  void log(int kind, std::string_view level, std::string line);
  // One more leg list of the user may be handled now.
  bool takeUserLegList(const UUID& user);

  const userTable& users_;
  relayIntakeHooks hooks_;
  runtime::Clock& clock_;
  logLimiter limiter_;
  // A source as its address bytes, family, zone and port: what its text
  // form tells apart, without making the text for every datagram.
  struct sourceKey {
    std::array<uint8_t, 16> ip{};
    std::string zone;
    uint16_t port = 0;
    bool v4 = false;
    static sourceKey of(const Socksaddr& s);
    bool operator==(const sourceKey&) const = default;
    void AppendKeyBytes(common::keyhash::KeyWriter& w) const {
      w.Append(ip);
      w.Append(zone);
      w.Append(port);
      w.Append(v4);
    }
  };
  splitCache<sourceKey, UUID> sources_;
  common::cache::LruCache<UUIDBytes, retiredSession> retired_;
  // A session's place is held as long as the session lives.
  sessionQuota quota_;
  const int64_t cacheAge_;  // seconds
  splitCache<UUIDBytes, std::shared_ptr<routeSession>> sessions_;
  std::mutex sessionCreateMu_;
  common::ioloop::LoopGroup* loops_ = nullptr;

  // What one loop's datagrams of a connection met last.
  struct steadyEntry {
    std::weak_ptr<routeSession> session;
    UUID user;                 // whose packet found it
    int64_t sessionSec = -1;   // the second the cache last renewed it in, by the caches' clock
    Socksaddr source;
    int64_t sourceSec = -1;    // the second source's cache entry was last renewed in
    std::weak_ptr<void> pipe;  // the hub's (feedPipe)
    // Where session's counts and the session were when it was set: fetched
    // ahead while the datagram's code is checked (never read through).
    const void* counts = nullptr;
    const routeSession* at = nullptr;
    // The session, while it is in the cache and was renewed in second sec
    // for user's packet; else null.
    std::shared_ptr<routeSession> heldFor(const UUID& u, int64_t sec) const;
    // Asks for the lines heldFor and the packet's way through the session
    // read, so they come while the code is computed.
    void fetchAhead() const;
  };
  // Touched by its loop alone; a line of its own. In front of the map, a
  // slot by the id's last bytes (random in every version) keeps the entry
  // met last there: a hit costs neither the seeded hash nor a compare
  // call, and ids that share a slot only take the map.
  struct steadySlot {
    uint64_t lo = 0, hi = 0;
    steadyEntry* entry = nullptr;
  };
  static constexpr size_t kSteadySlots = 1024;
  struct alignas(64) steadyPart {
    std::unordered_map<UUIDBytes, steadyEntry, common::keyhash::StdHash<UUIDBytes>> map;
    std::unique_ptr<steadySlot[]> slots;  // kSteadySlots, made with the first entry
    size_t sweepAt = 0;
  };
  // The calling loop's part, or null off the loops.
  steadyPart* steadyHere();
  // The connection's entry, or null.
  static steadyEntry* steadyFind(steadyPart& part, const UUID& connection);
  // The entry for the connection, made when absent; entries of sessions
  // gone are let go as the part grows.
  steadyEntry& steadyEntryOf(steadyPart& part, const UUID& connection);
  std::vector<steadyPart> steady_;  // one a loop, by its index; sized by setLoops

  std::mutex gatesMu_;
  std::map<UUID, rateGate> userGates_;  // guarded by gatesMu_
};

// The reply of a relayed flow as downlink packets: one packet id, to the
// snapshot's sources within the fan-out cap. (destination, packet) each.
std::vector<std::pair<Socksaddr, std::vector<uint8_t>>> buildReplies(const routeSnapshot& snapshot,
                                                                      const Socksaddr& origin, const UUID& connection,
                                                                      const UUID& packet_id,
                                                                      std::span<const uint8_t> payload);

}  // namespace velkor::protocol::vrn::server
