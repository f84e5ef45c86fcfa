// Leg candidates and the pure choices made over them: the one candidate
// ordering, the stable sort that tolerates it, picking legs on one
// interface and across interfaces, cold-start legs and the leg caps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapter/views.h"
#include "data/fwd.h"

namespace velkor::coordinator::legs {

inline constexpr uint32_t kMaxLegs = 4;

// One possible leg: a path ridden with one transport on one interface.
struct transportCandidate {
  std::string pathKey;
  std::string network;  // "udp" or "tcp", lower case
  int32_t score = 0;    // may fall below 0 (transport penalty)
  float latency = 0;    // ms; 0 or less: unknown
  std::string firstHop;
  std::string iface;  // empty for candidates of the relay route store
  bool estimated = false;
};
using Candidates = std::vector<transportCandidate>;

// True when a sorts before b. Not a strict weak order once measured and
// estimated candidates mix: sort only with stableSort.
bool betterTransportCandidate(const transportCandidate& a, const transportCandidate& b);

// A bottom-up merge sort: stable, in bounds and finished after a fixed
// number of steps whatever less answers (it need not be an order).
template <class T, class Less>
void stableSort(std::vector<T>& v, Less less) {
  const size_t n = v.size();
  if (n < 2) return;
  std::vector<T> buf(n);
  std::vector<T>* from = &v;
  std::vector<T>* to = &buf;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right one goes first only when it is strictly better.
        if (less((*from)[j], (*from)[i])) {
          (*to)[k++] = std::move((*from)[j++]);
        } else {
          (*to)[k++] = std::move((*from)[i++]);
        }
      }
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &v) v = std::move(*from);
}

inline void sortCandidates(Candidates& c) { stableSort(c, betterTransportCandidate); }

// 0 becomes 1, anything above 4 becomes 4.
uint32_t clampLegs(uint32_t n);
// The UDP and TCP leg counts of a leg total 1..4: 1/0, 1/1, 2/1, 2/2.
std::pair<uint32_t, uint32_t> coldStartSplit(uint32_t n);
std::string lowerNetwork(std::string_view network);

// Up to N legs on one interface: one transport per path, distinct entries
// (first hops) first.
Candidates SelectBestTransportLegs(uint32_t n, const Candidates& candidates);
// Up to N legs over several interfaces: entries new on every interface
// first, then new on the interface, then any.
Candidates SelectBestLegsAcrossInterfaces(uint32_t n, const Candidates& candidates);
// Legs before anything was measured: UDP and TCP split by N, distinct
// entries first, never one path twice.
Candidates ColdStartTransportLegs(uint32_t n, const std::vector<std::string>& path_keys);
// Appends path keys not in `paths` as candidates on `network` while `room`
// says so: first only keys whose first hop is not in `hops`, then any. Both
// sets take what was appended.
void appendSpreadPaths(Candidates& out, const std::vector<std::string>& path_keys, const std::string& network,
                       std::unordered_set<std::string>& paths, std::unordered_set<std::string>& hops,
                       const std::function<bool()>& room);

// Empty legs naming only their transport: UDP first, then TCP, split by
// the total clamped to 1..4.
std::vector<adapter::RouteTransportLeg> emptyLegs(uint32_t cap);

bool isMultipath(const data::Profile* profile);
// Prevent-disconnect without multipath.
bool isPreventDisconnect(const data::Profile* profile);

// The leg count a profile may use (not capped at 4 for counts of the state
// or the defaults).
uint32_t ProfileRouteCap(const data::ProfileState* state, const data::Profile* profile, uint32_t default_tcp,
                         uint32_t default_udp);

}  // namespace velkor::coordinator::legs
