// Each kind is described once (record, payload, request, events, whether an
// answer is accepted, whether missing ids are fetched again); the sync step,
// the data answer, the update push and the upsert are one template over it.
// Stores are maps under their own mutex holding shared records: a snapshot
// copies references, never records. No lock is held while events are
// emitted or hooks run.
#include "coordinator/stores.h"

#include <cstdio>
#include <set>
#include <utility>

#include "common/exceptions/exceptions.h"
#include "coordinator/profiles/profiles.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;

std::optional<runtime::WallTime> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t at, size_t n, int* out) {
    // Fails a field that would run past the end, so callers may ask for positions the text does
    // not have.
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test stands before the first direct index. 20 is the shortest valid form: 19
  // characters of date and time plus a Z.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &sec)) {
    return std::nullopt;
  }
  // A leap second, written :60, is refused as well.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year and 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The first digit counts 100 million nanoseconds, so .5 gives 500000000. After nine digits the
    // scale is 0 and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot must be followed by at least one digit.
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The length is tested before the colon is read directly.
    if (!digits(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Seconds ahead of UTC, taken off below: 10:00:00+03:30 has an offset of 12600 and becomes
    // 06:30 UTC.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    // The sign and HH:MM take six characters.
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole value invalid.
  if (i != s.size()) return std::nullopt;
  // Days since 1970-01-01, negative for earlier dates.
  auto days = std::chrono::sys_days(std::chrono::year(y) / mo / d).time_since_epoch().count();
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return profiles::WallTimeAt(secs, nanos);
}

namespace {

// Each method locks for itself, so two calls in a row are not one step: a key from Keys may be
// gone by the time it is used. Replacing a record swaps the reference and leaves the old record to
// whoever still holds it.
template <class T>
class Store {
 public:
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : m_) out.push_back(k);
    return out;
  }
  // Later changes to the store do not show in the returned map.
  RefMap<T> Snapshot() {
    std::lock_guard lock(mu_);
    return RefMap<T>(m_.begin(), m_.end());
  }
  // In key order, since the map is sorted.
  RefList<T> Values() {
    std::lock_guard lock(mu_);
    RefList<T> out;
    for (const auto& [k, v] : m_) out.push_back(v);
    return out;
  }
  // Null for an unknown key. The returned reference stays valid after the record is removed or
  // replaced.
  Ref<T> Get(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = m_.find(std::string(key));
    return it == m_.end() ? nullptr : it->second;
  }
  // False, and nothing stored, for a new key when the store is full: the
  // server decides what we hold, and must not hold all our memory.
  bool Put(const std::string& key, Ref<T> v) {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    // Replacing does not grow the store, so a known key is updated even when it is full.
    if (it != m_.end()) {
      it->second = std::move(v);
      return true;
    }
    if (m_.size() >= kMaxCatalogRecords) {
      // Only counted here, under the lock; Upsert collects the number afterwards and logs it once.
      ++refused_;
      return false;
    }
    m_.emplace(key, std::move(v));
    return true;
  }
  // Records refused since the last call.
  uint64_t TakeRefused() {
    std::lock_guard lock(mu_);
    return std::exchange(refused_, 0);
  }
  bool Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    return m_.erase(key) > 0;
  }
  // The count of refused records is left as it is.
  void Clear() {
    std::lock_guard lock(mu_);
    m_.clear();
  }
  // The newest parseable updated_at, if any.
  std::optional<runtime::WallTime> Newest() {
    std::optional<runtime::WallTime> best;
    // One walk under the lock: no snapshot of the whole store.
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : m_) {
      // A record whose time can't be parsed is passed over and does not hide the others.
      auto t = ParseRFC3339(v->updated_at());
      if (t && (!best || *t > *best)) best = t;
    }
    return best;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Ref<T>> m_;
  // Guarded by the mutex like the map, and set back to zero by each read.
  uint64_t refused_ = 0;
};

}  // namespace

// Every kind has its own lock, so filling one does not hold up readers of another.
struct Catalog::Stores {
  Store<data::Node> nodes;
  Store<data::Region> regions;
  Store<data::Title> titles;
  Store<data::Profile> profiles;
  Store<data::NodeGroup> node_groups;
  Store<data::GeoipOverride> geoip_overrides;
};

namespace {

// The kind structs hold no data; the templates below read them at compile time. The type names the
// watermark, the request fetches the full data, and the list and delete names are the events sent.
// This is the one kind whose answer can ask for the store to be cleared.
struct NodesKind {
  using Record = data::Node;
  using Payload = data::NodesDataPayload;
  static constexpr auto kType = data::UPDATE_TYPE_NODES;
  static constexpr auto kRequest = data::UPDATE_GET_NODES;
  static constexpr const char* kList = "nodes";
  static constexpr const char* kDelete = "node-delete";
  static constexpr const char* kEmpty = "empty nodes received";
  static constexpr bool kRefetch = true;
  // Stricter than the other kinds: the update part must also carry its last update time, or the
  // answer is logged as empty and ignored.
  static bool Accepted(const Payload& p) { return p.has_update() && p.update().has_last_update_at(); }
  static bool Clear(const Payload& p) { return p.clear(); }
  static const auto& Records(const Payload& p) { return p.nodes(); }
  static const std::string& Key(const Record& r) { return r.id(); }
};
// Keyed by tag, not id, so the ids in an answer and the payload of a delete are compared with
// tags. Named but missing regions are not fetched again.
struct RegionsKind {
  using Record = data::Region;
  using Payload = data::RegionsDataPayload;
  static constexpr auto kType = data::UPDATE_TYPE_REGIONS;
  static constexpr auto kRequest = data::UPDATE_GET_REGIONS;
  static constexpr const char* kList = "regions";
  static constexpr const char* kDelete = "region-delete";
  static constexpr const char* kEmpty = "empty regions data received";
  static constexpr bool kRefetch = false;
  static bool Accepted(const Payload& p) { return p.has_update(); }
  static bool Clear(const Payload&) { return false; }
  static const auto& Records(const Payload& p) { return p.regions(); }
  static const std::string& Key(const Record& r) { return r.tag(); }
};
// Every answer is accepted, so one with no ids and no titles removes all titles held.
struct TitlesKind {
  using Record = data::Title;
  using Payload = data::TitlesDataPayload;
  static constexpr auto kType = data::UPDATE_TYPE_TITLES;
  static constexpr auto kRequest = data::UPDATE_GET_TITLES;
  static constexpr const char* kList = "titles";
  static constexpr const char* kDelete = "title-delete";
  static constexpr const char* kEmpty = "";
  static constexpr bool kRefetch = true;
  static bool Accepted(const Payload&) { return true; }
  static bool Clear(const Payload&) { return false; }
  static const auto& Records(const Payload& p) { return p.titles(); }
  static const std::string& Key(const Record& r) { return r.id(); }
};
// Removal goes through RemoveProfile instead of the plain path, so that its hook runs as well.
struct ProfilesKind {
  using Record = data::Profile;
  using Payload = data::ProfilesDataPayload;
  static constexpr auto kType = data::UPDATE_TYPE_PROFILES;
  static constexpr auto kRequest = data::UPDATE_GET_PROFILES;
  static constexpr const char* kList = "profiles";
  static constexpr const char* kDelete = "profile-delete";
  static constexpr const char* kEmpty = "empty profiles data received";
  static constexpr bool kRefetch = true;
  static bool Accepted(const Payload& p) { return p.has_update(); }
  static bool Clear(const Payload&) { return false; }
  static const auto& Records(const Payload& p) { return p.profiles(); }
  static const std::string& Key(const Record& r) { return r.id(); }
};
// An update or delete of this kind also schedules a refetch of the routes, which is done in the
// handlers and not described here.
struct NodeGroupsKind {
  using Record = data::NodeGroup;
  using Payload = data::NodeGroupsDataPayload;
  static constexpr auto kType = data::UPDATE_TYPE_NODE_GROUPS;
  static constexpr auto kRequest = data::UPDATE_GET_NODE_GROUPS;
  static constexpr const char* kList = "node_groups";
  static constexpr const char* kDelete = "node-group-delete";
  static constexpr const char* kEmpty = "empty node groups data received";
  static constexpr bool kRefetch = true;
  static bool Accepted(const Payload& p) { return p.has_update(); }
  static bool Clear(const Payload&) { return false; }
  static const auto& Records(const Payload& p) { return p.node_groups(); }
  static const std::string& Key(const Record& r) { return r.id(); }
};

// The front end gets no events for this kind; changes are announced through the
// geoip_overrides_changed hook.
struct GeoipOverridesKind {
  using Record = data::GeoipOverride;
  using Payload = data::GeoipOverridesDataPayload;
  static constexpr auto kType = data::UPDATE_TYPE_GEOIP_OVERRIDES;
  static constexpr auto kRequest = data::UPDATE_GET_GEOIP_OVERRIDES;
  static constexpr const char* kList = "";  // no events
  static constexpr const char* kDelete = "";
  static constexpr const char* kEmpty = "empty geoip overrides data received";
  static constexpr bool kRefetch = false;
  static bool Accepted(const Payload& p) { return p.has_update(); }
  static bool Clear(const Payload&) { return false; }
  static const auto& Records(const Payload& p) { return p.overrides(); }
  static const std::string& Key(const Record& r) { return r.id(); }
};

// Resolved at compile time. The last branch takes whatever is not named above it, so a further
// kind needs its own branch or it would be given the node groups.
template <class K>
auto& StoreOf(Catalog::Stores& s) {
  if constexpr (std::is_same_v<K, NodesKind>) return (s.nodes);
  else if constexpr (std::is_same_v<K, RegionsKind>) return (s.regions);
  else if constexpr (std::is_same_v<K, TitlesKind>) return (s.titles);
  else if constexpr (std::is_same_v<K, ProfilesKind>) return (s.profiles);
  else if constexpr (std::is_same_v<K, GeoipOverridesKind>) return (s.geoip_overrides);
  else return (s.node_groups);
}

}  // namespace

namespace {
// The value travels as std::any, so a listener must cast to the exact type sent: a list of
// references for list events, a string for deletes. Without a hook the event is dropped.
void Emit(const CatalogHooks& hooks, std::string_view event, std::any value) {
  if (hooks.emit) hooks.emit(event, std::move(value));
}
}  // namespace

Catalog::Catalog(CatalogHooks hooks) : hooks_(std::move(hooks)), stores_(std::make_unique<Stores>()) {}
// Defined here because the owning pointer needs the complete Stores type to destroy it.
Catalog::~Catalog() = default;

namespace {
// A catalogue answer that failed or never came is no data: handing its
// payload to the data handler would read an error text, or nothing, as an
// empty catalogue.
Error CheckAnswer(const Result<Answer>& r) {
  // The order matters: the result may be read only once it is known to hold an answer, and the
  // answer only once it is not null.
  if (!r.Ok()) return r.Err();
  if (!*r) return ex::New("no answer");
  if (!(*r)->success()) return HandleError(r->get());
  return {};
}
}  // namespace

// One round for a kind: send the keys held and the watermark's payload, apply the answer, then
// fetch at most once more for ids still lacking. An error from the first fetch is wrapped with the
// given text.
template <class K>
Error Catalog::Sync(const char* what) {
  auto& store = StoreOf<K>(*stores_);
  auto payload = marks_.UpdatePayloadFor(K::kType, store.Keys());
  auto first = hooks_.fetch(K::kRequest, payload.get());
  if (auto err = CheckAnswer(first)) return ex::Cause(err, what);
  if (auto err = HandleData<K>(**first)) return err;
  if (!K::kRefetch) return {};
  // Ids the server named that the store still lacks are asked for once more.
  typename K::Payload answer;
  // Parsed a second time because HandleData works on its own copy and moves the records out of it.
  // Only the id list is used here.
  if (!answer.ParseFromString((*first)->payload())) return {};
  // Read again, since applying the answer has changed the store.
  auto keys = store.Keys();
  std::set<std::string> held(keys.begin(), keys.end());
  bool missing = false;
  // If the server names a, b and c and the store holds a and b, c makes this true. Empty ids are
  // ignored, as no record can be stored under one.
  for (const auto& id : answer.current_ids()) missing = missing || (!id.empty() && !held.count(id));
  if (!missing) return {};
  // Built by hand from the held keys alone, without going through the watermarks as the first
  // request did.
  data::UpdatePayload again;
  for (auto& k : store.Keys()) again.add_current_ids(std::move(k));
  auto second = hooks_.fetch(K::kRequest, &again);
  if (auto err = CheckAnswer(second)) return err;
  // The result is not checked for missing ids again, so a server that keeps naming an id it does
  // not send can't cause a loop.
  return HandleData<K>(**second);
}

// Applies a full answer in a fixed order: remove what is no longer named, store what came, then
// move the watermark. A parse error or an answer that is not accepted leaves the store untouched.
template <class K>
Error Catalog::HandleData(const data::SMCMessage& m) {
  typename K::Payload payload;
  if (!payload.ParseFromString(m.payload())) {
    return ex::New("unmarshal ", K::Payload::descriptor()->name(), ": cannot parse invalid wire-format data");
  }
  if (!K::Accepted(payload)) {
    if (hooks_.log_error) hooks_.log_error(K::kEmpty);
    // Logged but not returned as an error, so a sync carries on as if it had succeeded.
    return {};
  }
  auto& store = StoreOf<K>(*stores_);
  bool clear = K::Clear(payload);
  // A clear sends no delete events: the list of held keys is then empty and the removal below is
  // skipped.
  if (clear) store.Clear();
  // What the answer still names matters only for keys the store holds.
  auto held = clear ? std::vector<std::string>() : store.Keys();
  if (!held.empty()) {
    std::set<std::string> current(payload.current_ids().begin(), payload.current_ids().end());
    // Without an id list the records themselves count as the full set. If the store holds a and b
    // and the answer brings only b, then a is removed.
    if (current.empty()) {
      for (const auto& r : K::Records(payload)) current.insert(K::Key(r));
    }
    for (const auto& key : held) {
      if (current.count(key)) continue;
      if constexpr (std::is_same_v<K, ProfilesKind>) {
        RemoveProfile(key);
      } else if constexpr (std::is_same_v<K, GeoipOverridesKind>) {
        store.Remove(key);
      } else {
        // Removed before the event goes out, so a listener that looks the record up no longer
        // finds it.
        store.Remove(key);
        Emit(hooks_, K::kDelete, key);
      }
    }
  }
  // The payload is this call's own: its records move into the store.
  auto& list = const_cast<std::remove_cvref_t<decltype(K::Records(payload))>&>(K::Records(payload));
  RefList<typename K::Record> records;
  records.reserve(list.size());
  // Moving saves a copy of each record; the payload's list must not be read for content after
  // this.
  for (auto& r : list) records.push_back(std::make_shared<typename K::Record>(std::move(r)));
  Upsert<K>(records);
  if constexpr (std::is_same_v<K, GeoipOverridesKind>) {
    if (hooks_.geoip_overrides_changed) hooks_.geoip_overrides_changed();
  }
  // Taken over the whole store, not only this answer, and after the upsert so that the new records
  // count. With no readable time the old mark stays.
  if (auto newest = store.Newest()) marks_.StoreWatermark(K::kType, *newest);
  // Nodes are announced here as the complete list, even when nothing changed, because Upsert stays
  // silent for them.
  if constexpr (std::is_same_v<K, NodesKind>) Emit(hooks_, K::kList, store.Values());
  return {};
}

// Stores the received records and sends the events of their kind. Both the full answer and a
// single pushed record come through here, so the checks on keys and on the size limit hold for
// both.
template <class K>
void Catalog::Upsert(const RefList<typename K::Record>& received) {
  auto& store = StoreOf<K>(*stores_);
  // A record without its key could be neither named as still there nor
  // deleted (an empty id names nothing), nor its rules removed: dropped.
  RefList<typename K::Record> records;
  records.reserve(received.size());
  for (const auto& r : received) {
    if (!K::Key(*r).empty()) records.push_back(r);
  }
  // One line with the number, instead of one per record.
  if (size_t n = received.size() - records.size(); n && hooks_.log_error) {
    hooks_.log_error(std::string(K::Record::descriptor()->name()) + " records without their key dropped: " +
                     std::to_string(n));
  }
  // Reports refused records on every way out, including the early return for profiles. As a
  // destructor it runs after the events have been sent, and one line covers the whole call.
  struct Refusals {
    Catalog* c;
    decltype(store)& s;
    ~Refusals() {
      if (uint64_t n = s.TakeRefused(); n && c->hooks_.log_error) {
        c->hooks_.log_error(std::string(K::Record::descriptor()->name()) + " records dropped, the catalogue holds " +
                            std::to_string(kMaxCatalogRecords) + " of a kind: " + std::to_string(n));
      }
    }
  } refusals{this, store};
  if constexpr (std::is_same_v<K, NodesKind>) {
    for (const auto& r : records) store.Put(r->id(), r);  // the caller emits the list
  } else if constexpr (std::is_same_v<K, ProfilesKind>) {
    // An empty list sends no event.
    if (records.empty()) return;
    RefList<data::ProfileState> created;
    for (const auto& r : records) {
      // A profile the full store refused gets no state, so the hook does not set one up for a
      // record that can't be looked up.
      if (!store.Put(r->id(), r)) continue;
      if (hooks_.profile_added) {
        // The hook may return nothing, and then there is no state to announce.
        if (auto state = hooks_.profile_added(r)) created.push_back(state);
      }
    }
    // Profiles go out before their states, so a listener knows a profile by the time its state
    // arrives.
    Emit(hooks_, K::kList, records);
    if (!created.empty()) Emit(hooks_, "profile_states", created);
  } else if constexpr (std::is_same_v<K, GeoipOverridesKind>) {
    for (const auto& r : records) store.Put(r->id(), r);
  } else {
    for (const auto& r : records) store.Put(K::Key(*r), r);
    if (!records.empty()) Emit(hooks_, K::kList, records);
  }
}

// Applies a single pushed record. Unlike a full answer it says nothing about other records, so
// none are removed.
template <class K>
Error Catalog::HandleUpdate(const data::SMCMessage& m) {
  auto record = std::make_shared<typename K::Record>();
  if (!record->ParseFromString(m.payload())) {
    return ex::New("unmarshal ", K::Record::descriptor()->name(), ": cannot parse invalid wire-format data");
  }
  auto at = ParseRFC3339(record->updated_at());
  auto mark = marks_.Watermark(K::kType);
  // Compared only when both times are known; without a readable time the record is applied. An
  // equal time is applied too, so a repeated push is stored again.
  if (at && mark && *mark > *at) return {};  // older than what we know
  Upsert<K>({record});
  // Upsert has dropped such a record, so no hook or event may follow.
  if (K::Key(*record).empty()) return {};
  if constexpr (std::is_same_v<K, GeoipOverridesKind>) {
    if (hooks_.geoip_overrides_changed) hooks_.geoip_overrides_changed();
  }
  if constexpr (std::is_same_v<K, NodesKind>) {
    // Of the pushed kinds, nodes alone move their watermark here; the others move it with the next
    // full answer.
    if (auto newest = StoreOf<K>(*stores_).Newest()) marks_.StoreWatermark(K::kType, *newest);
    // Just the one node, whereas a full answer sends the whole list under the same event name.
    Emit(hooks_, K::kList, RefList<data::Node>{record});
  }
  return {};
}

// The one way a profile leaves, shared by a full answer and a delete message. The hook and event
// run even if the id was not held.
void Catalog::RemoveProfile(const std::string& id) {
  if (id.empty()) return;
  stores_->profiles.Remove(id);
  // Its chart history goes before the front end is told.
  if (hooks_.profile_removed) hooks_.profile_removed(id);
  Emit(hooks_, "profile-delete", id);
}

Error Catalog::HandleDelete(const data::SMCMessage& m) {
  const std::string& id = m.payload();  // the raw id, not a message
  // The event is sent whether or not the store held the id, so a front end with a stale entry is
  // still told to drop it.
  auto drop = [&](auto& store, const char* event) {
    store.Remove(id);
    Emit(hooks_, event, id);
  };
  switch (m.type()) {
    case data::BROADCAST_NODE_DELETE: drop(stores_->nodes, NodesKind::kDelete); break;
    case data::BROADCAST_REGION_DELETE: drop(stores_->regions, RegionsKind::kDelete); break;
    case data::BROADCAST_TITLE_DELETE: drop(stores_->titles, TitlesKind::kDelete); break;
    case data::BROADCAST_NODE_GROUP_DELETE:
      drop(stores_->node_groups, NodeGroupsKind::kDelete);
      // Scheduled after the group is gone, so that work started by it sees the store without the
      // group.
      if (hooks_.schedule_routes_refetch) hooks_.schedule_routes_refetch();
      break;
    case data::BROADCAST_PROFILE_DELETE: RemoveProfile(id); break;
    case data::BROADCAST_GEOIP_OVERRIDE_DELETE:
      stores_->geoip_overrides.Remove(id);
      if (hooks_.geoip_overrides_changed) hooks_.geoip_overrides_changed();
      break;
    // Other message types are ignored and count as handled.
    default: break;
  }
  return {};
}

// The text given to each sync becomes the context of an error from its first fetch.
Error Catalog::UpdateNodes() { return Sync<NodesKind>("update nodes"); }
Error Catalog::UpdateRegions() { return Sync<RegionsKind>("update regions"); }
Error Catalog::UpdateTitles() { return Sync<TitlesKind>("update titles"); }
Error Catalog::UpdateProfiles() { return Sync<ProfilesKind>("update profiles"); }
Error Catalog::UpdateNodeGroups() { return Sync<NodeGroupsKind>("update node groups"); }
Error Catalog::UpdateGeoipOverrides() { return Sync<GeoipOverridesKind>("update geoip overrides"); }

// Plain members with one signature, so that Register can take their addresses and bind them all in
// the same way.
Error Catalog::HandleNodesData(const data::SMCMessage& m) { return HandleData<NodesKind>(m); }
Error Catalog::HandleRegionsData(const data::SMCMessage& m) { return HandleData<RegionsKind>(m); }
Error Catalog::HandleTitlesData(const data::SMCMessage& m) { return HandleData<TitlesKind>(m); }
Error Catalog::HandleProfilesData(const data::SMCMessage& m) { return HandleData<ProfilesKind>(m); }
Error Catalog::HandleNodeGroupsData(const data::SMCMessage& m) { return HandleData<NodeGroupsKind>(m); }
Error Catalog::HandleNodeUpdate(const data::SMCMessage& m) { return HandleUpdate<NodesKind>(m); }
Error Catalog::HandleRegionUpdate(const data::SMCMessage& m) { return HandleUpdate<RegionsKind>(m); }
Error Catalog::HandleTitleUpdate(const data::SMCMessage& m) { return HandleUpdate<TitlesKind>(m); }
Error Catalog::HandleProfileUpdate(const data::SMCMessage& m) { return HandleUpdate<ProfilesKind>(m); }
Error Catalog::HandleNodeGroupUpdate(const data::SMCMessage& m) {
  Error err = HandleUpdate<NodeGroupsKind>(m);
  // Scheduled whatever the outcome, also when the update was older than the watermark or could not
  // be parsed.
  if (hooks_.schedule_routes_refetch) hooks_.schedule_routes_refetch();
  return err;
}
Error Catalog::HandleGeoipOverridesData(const data::SMCMessage& m) { return HandleData<GeoipOverridesKind>(m); }
Error Catalog::HandleGeoipOverrideUpdate(const data::SMCMessage& m) { return HandleUpdate<GeoipOverridesKind>(m); }

// The handlers keep a bare pointer to this catalogue, so it must outlive the link's use of them.
void Catalog::Register(Handler& link) {
  auto bind = [this](Error (Catalog::*fn)(const data::SMCMessage&)) {
    return [this, fn](const data::SMCMessage& m) { return (this->*fn)(m); };
  };
  link.RegisterHandler(data::CMD_NODES_DATA, bind(&Catalog::HandleNodesData));
  link.RegisterHandler(data::CMD_REGIONS_DATA, bind(&Catalog::HandleRegionsData));
  link.RegisterHandler(data::CMD_TITLES_DATA, bind(&Catalog::HandleTitlesData));
  link.RegisterHandler(data::CMD_PROFILES_DATA, bind(&Catalog::HandleProfilesData));
  link.RegisterHandler(data::CMD_NODE_GROUPS_DATA, bind(&Catalog::HandleNodeGroupsData));
  link.RegisterHandler(data::BROADCAST_NODE_UPDATE, bind(&Catalog::HandleNodeUpdate));
  link.RegisterHandler(data::BROADCAST_REGION_UPDATE, bind(&Catalog::HandleRegionUpdate));
  link.RegisterHandler(data::BROADCAST_TITLE_UPDATE, bind(&Catalog::HandleTitleUpdate));
  link.RegisterHandler(data::BROADCAST_PROFILE_UPDATE, bind(&Catalog::HandleProfileUpdate));
  link.RegisterHandler(data::BROADCAST_NODE_GROUP_UPDATE, bind(&Catalog::HandleNodeGroupUpdate));
  link.RegisterHandler(data::CMD_GEOIP_OVERRIDES_DATA, bind(&Catalog::HandleGeoipOverridesData));
  link.RegisterHandler(data::BROADCAST_GEOIP_OVERRIDE_UPDATE, bind(&Catalog::HandleGeoipOverrideUpdate));
  // All deletes share one handler, which tells them apart by message type. A type added here also
  // needs a case in HandleDelete, or its messages are silently ignored.
  for (auto type : {data::BROADCAST_NODE_DELETE, data::BROADCAST_REGION_DELETE, data::BROADCAST_TITLE_DELETE,
                    data::BROADCAST_PROFILE_DELETE, data::BROADCAST_NODE_GROUP_DELETE,
                    data::BROADCAST_GEOIP_OVERRIDE_DELETE}) {
    link.RegisterHandler(type, bind(&Catalog::HandleDelete));
  }
}

// The getters below return copies of the map made under that store's lock. Two calls may therefore
// show different moments, for example a node whose group has just been removed.
RefMap<data::Node> Catalog::GetNodes() { return stores_->nodes.Snapshot(); }
RefMap<data::Region> Catalog::GetRegions() { return stores_->regions.Snapshot(); }
RefMap<data::Title> Catalog::GetTitles() { return stores_->titles.Snapshot(); }
RefMap<data::Profile> Catalog::GetProfiles() { return stores_->profiles.Snapshot(); }
RefMap<data::NodeGroup> Catalog::GetNodeGroups() { return stores_->node_groups.Snapshot(); }
RefMap<data::GeoipOverride> Catalog::GetGeoipOverrides() { return stores_->geoip_overrides.Snapshot(); }
// The single lookups return null when the key is not held, so callers must check before use.
Ref<data::Node> Catalog::GetNode(std::string_view id) { return stores_->nodes.Get(id); }
// Looked up by tag, the key regions are stored under.
Ref<data::Region> Catalog::GetRegion(std::string_view tag) { return stores_->regions.Get(tag); }
Ref<data::Profile> Catalog::GetProfile(std::string_view id) { return stores_->profiles.Get(id); }
Ref<data::Title> Catalog::GetTitle(std::string_view id) { return stores_->titles.Get(id); }
Ref<data::NodeGroup> Catalog::GetNodeGroup(std::string_view id) { return stores_->node_groups.Get(id); }
// In order of id, the same order in which a full answer is announced.
RefList<data::Node> Catalog::NodeList() { return stores_->nodes.Values(); }

}  // namespace velkor::coordinator
