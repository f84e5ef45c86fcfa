/*
 * Keeps the relay service version that new connections use and passes the catalog's GeoIP
 * overrides to the reader. A version arrives by poll or push, is parsed in HandleVersionFrom and
 * goes through ApplyServerVersion to the slot, which alone decides whether it replaces the held
 * one. Only a taken version moves the catalog's watermark, while every decision is logged.
 * Overrides take a separate path: the whole list is rebuilt from the catalog and swapped in under
 * a lock of its own.
 */
#include "coordinator/versions.h"

#include <ctime>

#include "common/exceptions/exceptions.h"
#include "coordinator/stores.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

// Uses gmtime_r, which fills a local struct, so concurrent calls do not share a buffer. Zero gives
// 1970-01-01T00:00:00Z, 20 characters, well within the 32.
std::string UTC(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Name and version text are left out on purpose of the test: a new version on the same id and port
// is a refresh, while a changed port is a switch.
bool SameService(const data::ServerVersion& a, const data::ServerVersion& b) {
  return a.id() == b.id() && a.port() == b.port();
}

}  // namespace

// Gives, for example, "relay 1.4 (id 7, port 443)"; without a version text the name is followed
// directly by the bracket.
std::string ServiceLabel(const data::ServerVersion& v) {
  std::string out = v.name();
  if (!v.version().empty()) out += " " + v.version();
  return out + " (id " + std::to_string(v.id()) + ", port " + std::to_string(v.port()) + ")";
}

// Unset fields, empty or zero, are left out. updated_at is printed as it was received, while the
// other times are seconds turned into text.
std::string ServiceDetail(const data::ServerVersion* v) {
  if (!v) return "none";
  std::string out = ServiceLabel(*v);
  if (!v->revision().empty()) out += " rev=" + v->revision();
  if (v->deployed_at() > 0) out += " deployed=" + UTC(v->deployed_at());
  if (v->retire_at() > 0) out += " retires=" + UTC(v->retire_at());
  if (!v->updated_at().empty()) out += " updated=" + v->updated_at();
  return out;
}

// Compares pointers, not contents: an equal version in another object counts as a change. On
// failure expected receives the held version, which lets Offer repeat its test without another
// Get.
bool ServerVersionSlot::CompareAndSwap(Ref<data::ServerVersion>& expected, const Ref<data::ServerVersion>& desired) {
  std::lock_guard lock(mu_);
  if (held_ != expected) {
    expected = held_;
    return false;
  }
  held_ = desired;
  return true;
}

// Times are compared only between copies of the same service, and only if both parse. A copy of
// 09:59:59 loses to a held 10:00:00; an equal time, or one that cannot be parsed, is taken. A
// different id or port is taken whatever its date. A null offer changes nothing.
VersionChoice ServerVersionSlot::Offer(Ref<data::ServerVersion> offered) {
  VersionChoice choice;
  Ref<data::ServerVersion> held = Get();
  choice.held = held;
  if (!offered) return choice;
  for (;;) {
    if (held && SameService(*held, *offered)) {
      auto at = ParseRFC3339(offered->updated_at());
      auto mark = ParseRFC3339(held->updated_at());
      if (at && mark && *at < *mark) {
        choice.held = held;
        return choice;  // an older copy that arrived late
      }
    }
    // On a failed swap held is the version now in place: test again.
    if (CompareAndSwap(held, offered)) break;
  }
  // A successful swap leaves held untouched, so this is the version just replaced; when an offer
  // is ignored, choice.held is the one that stays.
  choice.held = held;
  choice.taken = true;
  if (!held || !SameService(*held, *offered)) {
    choice.info.push_back("relay service: " + (held ? ServiceLabel(*held) : std::string("none")) + " -> " +
                          ServiceLabel(*offered) + " (new connections; live ones stay on their port)");
  }
  // Reported for each taken offer with a retire time, a mere refresh included.
  if (offered->retire_at() > 0) {
    choice.info.push_back("relay service " + ServiceLabel(*offered) + " retires at " + UTC(offered->retire_at()));
  }
  return choice;
}

// The order of the tests matters: a null offer is never taken either, so it must be ruled out
// before "not taken" can mean "older". held has to be the version from before the swap, or a
// switch would read as a refresh.
std::string ServerVersionChoiceLine(std::string_view source, std::string_view client_version,
                                    std::string_view app_version, const data::ServerVersion* held,
                                    const data::ServerVersion* offered, bool taken) {
  const char* verdict;
  if (!offered) {
    verdict = "no service in the reply, kept current";
  } else if (!taken) {
    verdict = "same service but older (out of order), ignored";
  } else if (!held || !SameService(*held, *offered)) {
    verdict = "switched (new connections use it, live ones stay on their port)";
  } else {
    verdict = "same service, refreshed";
  }
  std::string out = "relay service ";
  out.append(source).append(": client_version=");
  out.append(client_version.empty() ? std::string_view("unknown") : client_version);
  out.append(" app_version=").append(app_version.empty() ? std::string_view("unknown") : app_version);
  out += " | chosen=" + ServiceDetail(offered) + " | held=" + ServiceDetail(held) + " | " + verdict;
  return out;
}

// One bad record costs only itself: it is reported through warn, if there is one, and the rest
// still reach the reader in the store's order.
std::vector<geoip::Override> ReaderOverrides(const RefList<data::GeoipOverride>& store,
                                             const std::function<void(std::string)>& warn) {
  std::vector<geoip::Override> out;
  for (const auto& r : store) {
    if (!r) continue;
    // ParsePrefix keeps the host bits; the reader ignores them when it matches.
    auto prefix = common::netip::ParsePrefix(r->cidr());
    if (!prefix.Ok()) {
      if (warn) warn("invalid geoip override cidr: " + r->cidr() + " " + prefix.Err().Text());
      continue;
    }
    geoip::Override o;
    o.ID = r->id();
    o.Prefix = *prefix;
    o.Country = r->country();
    o.Latitude = r->latitude();
    o.Longitude = r->longitude();
    out.push_back(std::move(o));
  }
  return out;
}

Versions::Versions(Catalog& catalog, Requests& requests, Options options)
    : catalog_(catalog), requests_(requests), options_(std::move(options)) {}

void Versions::Log(common::logger::Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

// A failed request, a missing answer and an answer without success are told apart, and each is
// wrapped with the same context. An ignored older version still counts as a successful update.
Error Versions::UpdateServerVersions() {
  auto payload = catalog_.Marks().UpdatePayloadFor(data::UPDATE_TYPE_SERVER_VERSIONS, {});
  auto r = requests_.Fetch(data::UPDATE_SERVER_VERSIONS, payload.get());
  const char* what = "update server versions";
  if (!r.Ok()) return common::exceptions::Cause(r.Err(), what);
  if (!*r) return common::exceptions::Cause(common::exceptions::New("no answer"), what);
  if (!(*r)->success()) return common::exceptions::Cause(HandleError(r->get()), what);
  return HandleVersionFrom(**r, "poll");
}

// Only a payload that does not parse is an error. A missing service goes on as a null offer, so
// that the "kept current" line is logged.
Error Versions::HandleVersionFrom(const data::SMCMessage& m, std::string_view source) {
  data::ServerVersionDataPayload payload;
  if (!payload.ParseFromString(m.payload())) {
    return common::exceptions::New("unmarshal ServerVersionDataPayload: cannot parse invalid wire-format data");
  }
  Ref<data::ServerVersion> offered;
  if (payload.has_service()) offered = std::make_shared<data::ServerVersion>(payload.service());
  (void)ApplyServerVersion(std::move(offered), source);
  return {};
}

bool Versions::ApplyServerVersion(Ref<data::ServerVersion> offered, std::string_view source) {
  // Passes a copy of the reference, as offered is still needed for the watermark and the log line.
  VersionChoice choice = slot_.Offer(offered);
  if (choice.taken) {
    // An unparsable updated_at leaves the old watermark.
    if (auto at = ParseRFC3339(offered->updated_at())) {
      catalog_.Marks().StoreWatermark(data::UPDATE_TYPE_SERVER_VERSIONS, *at);
    }
  }
  for (const auto& line : choice.info) Log(common::logger::Level::kInfo, line);
  Log(common::logger::Level::kDebug,
      ServerVersionChoiceLine(source, options_.client_version, options_.core_version, choice.held.get(),
                              offered.get(), choice.taken));
  return choice.taken;
}

void Versions::ApplyGeoipOverridesToReader() {
  std::shared_ptr<geoip::Reader> reader;
  // A configured source that returns null ends the update; the default tables are loaded only when
  // no source is configured.
  if (options_.geoip_reader) {
    reader = options_.geoip_reader();
  } else if (auto loaded = geoip::New(); loaded.Ok()) {
    reader = *loaded;
  }
  if (!reader) return;
  // Walk and replacement together: a replacement never lands behind a later
  // one built from an older walk of the store.
  std::lock_guard lock(geoip_mu_);
  RefList<data::GeoipOverride> records;
  // Takes the full set each time, so a deleted override vanishes from the reader simply by being
  // absent, and an empty catalog clears the list.
  for (const auto& [id, r] : catalog_.GetGeoipOverrides()) records.push_back(r);
  reader->ReplaceOverrides(
      ReaderOverrides(records, [this](std::string text) { Log(common::logger::Level::kWarn, text); }));
}

}  // namespace velkor::coordinator
