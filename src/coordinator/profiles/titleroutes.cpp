// Title categories, and how a title's route settings reach the profile
// states of its profiles.
#include <algorithm>
#include <cstdio>

#include "common/exceptions/exceptions.h"
#include "coordinator/profiles/titleroutes.h"
#include "data/records.h"

namespace velkor::coordinator::profiles {

namespace ex = common::exceptions;
using common::logger::Level;

namespace {

// Reads exactly n decimal digits starting at s[at]. A short string or a non-digit sets *ok to
// false and returns 0. *ok is never set back to true, so a caller can run several reads on one
// flag and test it once.
int Digits(std::string_view s, size_t at, size_t n, bool* ok) {
  int v = 0;
  if (at + n > s.size()) {
    *ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February are counted as the last months of the year before, which puts a leap day
  // at the very end of the shifted year.
  y -= m <= 2;
  // The -399 makes the division round down for negative years: January of year 0 becomes y = -1,
  // which gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, so January is month 10. For 1970-01-01, y is 1969, era 4, yoe 369 and
  // doy 306; doe is then 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The length in front keeps neighbouring values from running together, and an unset value ("-;")
// differs from one set to an empty string ("=0:;").
void Sig(std::string* out, bool has, const std::string& value) {
  if (!has) {
    out->append("-;");
    return;
  }
  out->append("=" + std::to_string(value.size()) + ":" + value + ";");
}

// The entries ab and c give "[2,2:ab,1:c];". Order counts, so the same entries in another order
// make another signature.
template <class List>
void SigList(std::string* out, const List& list) {
  out->append("[" + std::to_string(list.size()));
  for (const auto& v : list) out->append("," + std::to_string(v.size()) + ":" + v);
  out->append("];");
}

}  // namespace

// Every text that does not fit the format gives the default WallTime instead of an error, so
// callers compare it like any other time.
runtime::WallTime EntityUpdatedAt(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  bool ok = true;
  // The size test must come first, as it keeps the fixed indexes in range: 19 characters of date
  // and time, plus at least one for the zone.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return runtime::WallTime{};
  }
  int y = Digits(s, 0, 4, &ok), mo = Digits(s, 5, 2, &ok), d = Digits(s, 8, 2, &ok);
  int h = Digits(s, 11, 2, &ok), mi = Digits(s, 14, 2, &ok), se = Digits(s, 17, 2, &ok);
  // Second 60 is let through for leap seconds; 23:59:60 comes out as 00:00:00 of the next day.
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return runtime::WallTime{};
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits
    // scale is 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return runtime::WallTime{};
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // The branch is entered only with exactly six characters left, so both two-digit reads and the
    // colon between them stay inside the string.
    int oh = Digits(s, i + 1, 2, &ok), om = Digits(s, i + 4, 2, &ok);
    if (!ok || oh > 23 || om > 59) return runtime::WallTime{};
    // The offset is subtracted below because the text holds local time: 12:00:00+02:00 has offset
    // 7200 and becomes 10:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return runtime::WallTime{};
  }
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  // A well-formed date can still lie beyond what 64-bit nanoseconds hold, such as one in the year
  // 9999; it too becomes the default WallTime.
  return WallTimeAt(secs, nanos).value_or(runtime::WallTime{});
}

// The product is formed in 128 bits because seconds * 1000000000 can overflow 64 bits before any
// range test could see it. The largest accepted time is 9223372036 s plus 854775807 ns.
std::optional<runtime::WallTime> WallTimeAt(int64_t seconds, int64_t nanos) {
  __int128 ns = static_cast<__int128>(seconds) * 1000000000 + nanos;
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  return runtime::WallTime(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

// At equal times the larger id wins, so the choice between two titles does not depend on the order
// in which they are listed.
bool NewerTitleCopy(runtime::WallTime at, std::string_view id, runtime::WallTime pick_at, std::string_view pick_id) {
  if (at == pick_at) return id > pick_id;
  return at > pick_at;
}

// Several titles may carry a category with the same id; the copy in the most recently updated
// title is kept. The picks only point into the titles, which the caller's list keeps alive until
// the copies are made at the end.
std::vector<data::TitleCategory> TitleCategories(const RefList<data::Title>& titles) {
  struct Pick {
    const data::TitleCategory* category;
    runtime::WallTime updated_at;
    std::string title_id;
  };
  std::map<std::string, Pick> picks;
  for (const auto& t : titles) {
    if (!t) continue;
    auto at = EntityUpdatedAt(t->updated_at());
    for (const auto& c : t->categories()) {
      if (c.id().empty()) continue;
      auto it = picks.find(c.id());
      if (it == picks.end()) {
        picks.emplace(c.id(), Pick{&c, at, t->id()});
      } else if (NewerTitleCopy(at, t->id(), it->second.updated_at, it->second.title_id)) {
        it->second = Pick{&c, at, t->id()};
      }
    }
  }
  std::vector<data::TitleCategory> out;
  out.reserve(picks.size());
  for (const auto& [id, p] : picks) out.push_back(*p.category);
  // The ids in out are unique, so the last comparison settles every tie and the result is the same
  // on each run although std::sort is not stable.
  std::sort(out.begin(), out.end(), [](const data::TitleCategory& a, const data::TitleCategory& b) {
    if (a.order() != b.order()) return a.order() < b.order();
    if (a.slug() != b.slug()) return a.slug() < b.slug();
    return a.id() < b.id();
  });
  return out;
}

// Text that is equal exactly when the group's settings are equal. A null state reads as one with
// nothing set, so going from null to an empty state is no change. The group numbers must mean the
// same here, in ProfileGroupSet and in ClearProfileGroup.
std::string TitleGroupSig(const data::TitleState* state, int group) {
  static const data::TitleState kNone;
  const data::TitleState& t = state ? *state : kNone;
  std::string out;
  switch (group) {
    case 0:
      Sig(&out, t.has_mode(), std::to_string(static_cast<int>(t.mode())));
      SigList(&out, t.regions());
      SigList(&out, t.countries());
      SigList(&out, t.cities());
      Sig(&out, t.has_node_id(), t.node_id());
      break;
    case 1:
      Sig(&out, t.has_default_interface(), t.default_interface());
      SigList(&out, t.network_interfaces());
      break;
    case 2:
      Sig(&out, t.has_tcp_connections(), std::to_string(t.tcp_connections()));
      Sig(&out, t.has_udp_connections(), std::to_string(t.udp_connections()));
      Sig(&out, t.has_route_connections(), std::to_string(t.route_connections()));
      break;
    case 3:
      Sig(&out, t.has_allow_local_routes(), t.allow_local_routes() ? "true" : "false");
      break;
    case 4:
      Sig(&out, t.has_relay_transport_fallback(), t.relay_transport_fallback() ? "true" : "false");
      break;
    case 5:
      Sig(&out, t.has_preferred_transport(), std::to_string(static_cast<int>(t.preferred_transport())));
      break;
    default:
      break;
  }
  return out;
}

// Uses the same presence tests as MergeTitleRoute: a group counts as the profile's own by its mode
// or default interface, so regions or network interfaces alone do not count.
bool ProfileGroupSet(const data::ProfileState& s, int group) {
  switch (group) {
    case 0: return s.has_mode();
    case 1: return s.has_default_interface();
    case 2: return s.has_tcp_connections() || s.has_udp_connections() || s.has_route_connections();
    case 3: return s.has_allow_local_routes();
    case 4: return s.has_relay_transport_fallback();
    case 5: return s.has_preferred_transport();
    default: return false;
  }
}

// Clears the whole group, including the lists that ProfileGroupSet ignores; otherwise old regions
// or interfaces would stay in the state without the setting they belong to.
void ClearProfileGroup(data::ProfileState* s, int group) {
  switch (group) {
    case 0:
      s->clear_mode();
      s->clear_node_id();
      s->clear_regions();
      s->clear_countries();
      s->clear_cities();
      break;
    case 1:
      s->clear_default_interface();
      s->clear_network_interfaces();
      break;
    case 2:
      s->clear_tcp_connections();
      s->clear_udp_connections();
      s->clear_route_connections();
      break;
    case 3: s->clear_allow_local_routes(); break;
    case 4: s->clear_relay_transport_fallback(); break;
    case 5: s->clear_preferred_transport(); break;
    default: break;
  }
}

// Fills each group the profile has not set from the title, on a fresh copy, so neither argument
// changes. Without a title the result is a plain copy of the profile's state.
Ref<data::ProfileState> MergeTitleRoute(const Ref<data::ProfileState>& own, const Ref<data::TitleState>& title) {
  if (!own) return nullptr;
  auto p = std::make_shared<data::ProfileState>(*own);
  if (!title) return p;
  const data::TitleState t = *title;  // a copy: the result shares nothing with the store
  if (!p->has_mode() && t.has_mode()) {
    p->set_mode(t.mode());
    // The location fields go along with the mode as one unit. CopyFrom replaces the lists, and the
    // node id is cleared when the title has none, so no leftover of the profile mixes with the
    // title's mode.
    p->mutable_regions()->CopyFrom(t.regions());
    p->mutable_countries()->CopyFrom(t.countries());
    p->mutable_cities()->CopyFrom(t.cities());
    if (t.has_node_id()) {
      p->set_node_id(t.node_id());
    } else {
      p->clear_node_id();
    }
  }
  if (!p->has_default_interface() && t.has_default_interface()) {
    p->set_default_interface(t.default_interface());
    p->mutable_network_interfaces()->CopyFrom(t.network_interfaces());
  }
  // The three counts are one group: a profile that sets only tcp_connections to 4 takes no
  // udp_connections of 8 from its title.
  if (!p->has_tcp_connections() && !p->has_udp_connections() && !p->has_route_connections()) {
    if (t.has_tcp_connections()) p->set_tcp_connections(t.tcp_connections());
    if (t.has_udp_connections()) p->set_udp_connections(t.udp_connections());
    if (t.has_route_connections()) p->set_route_connections(t.route_connections());
  }
  if (!p->has_allow_local_routes() && t.has_allow_local_routes()) p->set_allow_local_routes(t.allow_local_routes());
  if (!p->has_relay_transport_fallback() && t.has_relay_transport_fallback()) {
    p->set_relay_transport_fallback(t.relay_transport_fallback());
  }
  if (!p->has_preferred_transport() && t.has_preferred_transport()) {
    p->set_preferred_transport(t.preferred_transport());
  }
  return p;
}

// The profile record decides which title applies. The correction is made on a copy, so an object
// already held by a store is not changed; with nothing to correct, the same object comes back.
Ref<data::ProfileState> TitleRouteSettings::WithProfileTitle(Ref<data::ProfileState> state) {
  if (!state) return state;
  auto profile = hooks_.profile ? hooks_.profile(state->profileid()) : nullptr;
  if (!profile || profile->title_id().empty() || profile->title_id() == state->titleid()) return state;
  Log(hooks_, Level::kInfo, "profile " + state->profileid() + ": saved state names title " + state->titleid() +
                        ", the profile is in " + profile->title_id() + "; using the profile's");
  auto moved = std::make_shared<data::ProfileState>(*state);
  moved->set_titleid(profile->title_id());
  return moved;
}

Ref<data::ProfileState> TitleRouteSettings::SetProfileOwn(Ref<data::ProfileState> state) {
  if (!state) return nullptr;
  state = WithProfileTitle(std::move(state));
  // The own state is stored unmerged, so that a later title change can be merged into it afresh;
  // only the effective state carries the title's values.
  if (hooks_.store_own) hooks_.store_own(state);
  auto title = hooks_.title_state ? hooks_.title_state(state->titleid()) : nullptr;
  auto effective = MergeTitleRoute(state, title);
  if (hooks_.store_effective) hooks_.store_effective(effective);
  return effective;
}

void TitleRouteSettings::RefreshTitleProfiles(const std::string& title_id) {
  if (!hooks_.own_states) return;
  for (const auto& [id, own] : hooks_.own_states()) {
    if (own && own->titleid() == title_id) (void)SetProfileOwn(own);
  }
}

void TitleRouteSettings::ForgetProfileState(const std::string& profile_id) {
  if (hooks_.forget_own) hooks_.forget_own(profile_id);
  if (hooks_.forget_effective) hooks_.forget_effective(profile_id);
}

// A changed title group overrides its profiles: their own values in that group are cleared, so the
// merge takes the title's. If the title's tcp_connections goes from 2 to 4, a profile with its own
// udp_connections of 8 loses it and gets the 4.
void TitleRouteSettings::FollowTitleChanges(const Ref<data::TitleState>& previous, const Ref<data::TitleState>& next) {
  if (!next) return;
  const std::string& title_id = next->titleid();
  std::vector<int> changed;
  for (int g = 0; g < kTitleRouteGroups; ++g) {
    if (TitleGroupSig(previous.get(), g) != TitleGroupSig(next.get(), g)) changed.push_back(g);
  }
  RefList<data::ProfileState> cleared;
  bool own_kept = hooks_.store_own && hooks_.own_states;
  if (!changed.empty() && own_kept) {
    for (const auto& [id, own] : hooks_.own_states()) {
      if (!own || own->titleid() != title_id) continue;
      // Made at the first group that needs clearing, so profiles without own values in the changed
      // groups are neither copied nor saved.
      std::shared_ptr<data::ProfileState> copy;
      for (int g : changed) {
        if (!ProfileGroupSet(*own, g)) continue;
        if (!copy) copy = std::make_shared<data::ProfileState>(*own);
        ClearProfileGroup(copy.get(), g);
      }
      if (copy) cleared.push_back(std::move(copy));
    }
  }
  for (const auto& state : cleared) {
    // Stored before the save is tried; a failed save is only logged, and the cleared state stays
    // in force here.
    hooks_.store_own(state);
    if (hooks_.save_profile_state) {
      if (Error err = hooks_.save_profile_state(*state)) {
        Log(hooks_, Level::kError, ex::Cause(err, "save profile state ", state->profileid()).Text());
      }
    }
  }
  // Must follow the clearing, since it merges from the stored own states. It runs even when no
  // group changed.
  RefreshTitleProfiles(title_id);
  if (!cleared.empty() && hooks_.emit) hooks_.emit("profile_states", cleared);
  if (changed.empty()) return;
  std::vector<std::string> ids;
  if (hooks_.own_states) {
    // Every profile of the title is notified, not just the cleared ones, because those without own
    // values also take the title's new settings.
    for (const auto& [id, own] : hooks_.own_states()) {
      if (own && own->titleid() == title_id) ids.push_back(own->profileid());
    }
  }
  std::sort(ids.begin(), ids.end());
  if (!hooks_.notify_relay_profile_updated) return;
  for (const auto& id : ids) hooks_.notify_relay_profile_updated(id);
}

std::vector<data::TitleCategory> TitleRouteSettings::GetTitleCategories() {
  RefList<data::Title> list;
  if (hooks_.titles) {
    for (const auto& [id, t] : hooks_.titles()) list.push_back(t);
  }
  return TitleCategories(list);
}

}  // namespace velkor::coordinator::profiles
