/*
 * Feeds the user interface with connections, routes and log lines, and answers its queries for the
 * same data. One task polls the coordinator each second, slower while the UI is in the background;
 * another drains the log queue into a process-wide ring and emits each line. Both hold weak
 * references, so they do not keep the service or app alive by themselves. Focus and overlay
 * changes meet in one background flag, which the polling loop reads and the charts are told about.
 * The remaining methods pass offline-cache and interface requests on.
 */
#include "desktop/monitor.h"

#include <ctime>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "common/upstream.h"
#include "coordinator/offlinecache.h"
#include "data/coordinator.h"
#include "data/coordinator.pb.h"
#include "json/badjson/object.h"
#include "json/json.h"
#include "runtime/timer.h"

namespace velkor::desktop {

namespace badjson = json::badjson;

namespace {

// One flag for the whole process, atomic because the monitor task reads it while UI calls write
// it.
std::atomic<bool> ui_background{false};

// The ring: allocated on first use, then written in place.
struct LogRing {
  std::mutex mu;
  std::unique_ptr<Log[]> entries;  // guarded by mu
  // The next slot to write, which is also the oldest entry once the ring has wrapped.
  size_t index = 0;                // guarded by mu
  bool wrapped = false;            // guarded by mu
};

LogRing& Ring() {
  static LogRing ring;
  return ring;
}

// JSON text as a generic value; nullopt when it does not read.
std::optional<badjson::Value> ReadValue(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text == "null") return badjson::Value(nullptr);
  if (text.front() == '[') {
    auto a = std::make_shared<badjson::JSONArray>();
    if (a->UnmarshalJSON(text)) return std::nullopt;
    return badjson::Value(a);
  }
  if (text.front() == '{') {
    auto o = std::make_shared<badjson::JSONObject>();
    if (o->UnmarshalJSON(text)) return std::nullopt;
    return badjson::Value(o);
  }
  return std::nullopt;
}

}  // namespace

bool UIBackground() { return ui_background.load(); }

std::string LevelName(int level) {
  static const char* names[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  // The range check guards the table lookup.
  return level >= 0 && level <= 6 ? names[level] : "unknown";
}

void rememberLog(Log entry) {
  LogRing& r = Ring();
  std::lock_guard lock(r.mu);
  if (!r.entries) r.entries = std::make_unique<Log[]>(kLogRingSize);
  r.entries[r.index] = std::move(entry);
  r.index = (r.index + 1) % kLogRingSize;
  // The index returns to 0 only after the last slot is filled, so from here on each slot holds an
  // entry.
  if (r.index == 0) r.wrapped = true;
}

void resetLogsForTesting() {
  LogRing& r = Ring();
  std::lock_guard lock(r.mu);
  r.entries.reset();
  r.index = 0;
  r.wrapped = false;
}

// Returns oldest first. In a ring of 4 after 6 entries, index is 2: slots 2 and 3 hold entries 3
// and 4, then slots 0 and 1 hold 5 and 6. Before wrapping, only the slots below index are read.
std::vector<Log> Service::GetRecentLogs() {
  LogRing& r = Ring();
  std::lock_guard lock(r.mu);
  std::vector<Log> out;
  if (!r.entries) return out;
  if (r.wrapped) {
    out.reserve(kLogRingSize);
    for (size_t i = r.index; i < kLogRingSize; i++) out.push_back(r.entries[i]);
  }
  for (size_t i = 0; i < r.index; i++) out.push_back(r.entries[i]);
  return out;
}

std::string FormatLogTime(runtime::WallTime t) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1
  // ns, secs 0 and frac -1 become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  struct tm local {};
  localtime_r(&secs, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  if (frac) {
    char digits[16];
    // Padding to nine digits keeps the place value: 5,000,000 ns prints as "005000000", which
    // trims to ".005".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[8];
  // The sign is written apart, so the parts use the absolute offset: -12600 seconds gives
  // "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

// Returns at once if not ready at the start; later an unready moment only skips that tick.
// Otherwise it runs until the context is done.
void RunMonitorLoop(const runtime::Context& ctx, runtime::Clock& clock, const std::function<bool()>& ready,
                    const std::function<bool()>& background, const std::function<void()>& send) {
  if (!ready()) return;
  send();
  std::optional<runtime::MonoTime> last;  // the first send is not noted
  auto ticker = runtime::Ticker::New(clock, std::chrono::seconds(1));
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase<runtime::MonoTime> on_tick(ticker->C(), tick);
    runtime::SignalCase on_done(ctx.Done());
    if (runtime::Select({&on_tick, &on_done}) == 1) break;
    if (!ready()) continue;
    auto now = tick ? *tick : clock.Now();
    // In the background, sends are at least 3 s apart. After the opening send, the tick at 1 s
    // still sends because last is empty; those at 2 s and 3 s are skipped and the one at 4 s
    // sends.
    if (background() && last && now - *last < std::chrono::seconds(3)) continue;
    send();
    last = now;
  }
  ticker->Stop();
}

// Blocks until the queue yields no more entries. The time stamped on a line is when it is received
// here.
void ForwardLogs(const std::shared_ptr<log::ObservableFactory>& factory, runtime::Clock& clock,
                 const std::function<void(const Log&)>& emit) {
  if (!factory) return;
  auto sub = factory->Subscribe();
  if (!sub.Ok()) return;
  auto handle = sub.Value();
  while (auto entry = handle.queue.Recv()) {
    Log l{FormatLogTime(clock.Wall()), LevelName(static_cast<int>(entry->Level)), entry->Message};
    // Stored before it is emitted, so a listener that asks for recent logs on this event finds the
    // line there.
    rememberLog(l);
    emit(l);
  }
  factory->UnSubscribe(handle.queue);
}

// Returns the list untouched if it is not a JSON array value. The objects are held by shared
// pointers, so details are written into the caller's objects, not into copies. Items that are not
// objects or lack a string id are skipped.
std::any AddConnectionDetails(std::any list, const std::map<std::string, adapter::RelayIssue>& issues,
                              const std::map<std::string, std::string>& protocols,
                              const std::map<std::string, std::string>& interfaces) {
  auto* v = std::any_cast<badjson::Value>(&list);
  if (!v || (issues.empty() && protocols.empty() && interfaces.empty())) return list;
  auto* array = std::get_if<std::shared_ptr<badjson::JSONArray>>(v);
  if (!array || !*array) return list;
  for (auto& item : (*array)->items) {
    auto* obj = std::get_if<std::shared_ptr<badjson::JSONObject>>(&item);
    if (!obj || !*obj) continue;
    auto [id_value, has_id] = (*obj)->Get("id");
    auto* id = std::get_if<std::string>(&id_value);
    if (!has_id || !id) continue;
    if (auto it = issues.find(*id); it != issues.end()) {
      auto issue = std::make_shared<badjson::JSONObject>();
      issue->Put("code", it->second.Code);
      issue->Put("detail", it->second.Detail);
      (*obj)->Put("relay_issue", issue);
    }
    if (auto it = protocols.find(*id); it != protocols.end()) (*obj)->Put("protocol", it->second);
    if (auto it = interfaces.find(*id); it != interfaces.end()) (*obj)->Put("iface", it->second);
  }
  return list;
}

// Builds one array text from the connections and reads it back as generic values, so that details
// can be added by key. Null connections are skipped without leaving a stray comma; text that does
// not read gives an empty array.
std::any ConnectionsPayload(adapter::Coordinator& coordinator) {
  auto listing = coordinator.Stats().ListConnections();
  std::string text = "[";
  bool first = true;
  for (const auto& c : listing.connections) {
    if (!c) continue;
    text += (first ? "" : ",") + data::WriteJSON(*c);
    first = false;
  }
  text += "]";
  auto value = ReadValue(text);
  std::any list = value ? std::any(*value) : std::any(badjson::Value(std::make_shared<badjson::JSONArray>()));
  return AddConnectionDetails(std::move(list), listing.relay_issues, coordinator.Stats().ConnectionProtocols(),
                              coordinator.Stats().ConnectionInterfaces());
}

// Falls back to the typed status when encoding fails or the text reads as null or not at all, so
// the payload has one of two types.
std::any RoutesPayload(adapter::Coordinator& coordinator) {
  auto status = coordinator.Monitoring().GetRouteMonitoringData();
  auto text = json::Marshal(status);
  if (!text.Ok()) return std::any(status);
  auto value = ReadValue(text.Value());
  if (!value || std::holds_alternative<std::nullptr_t>(*value)) return std::any(status);
  return std::any(*value);
}

void Service::sendMonitor(const Engine& e) {
  if (!e.coordinator || !app_) return;
  emit("connections", ConnectionsPayload(*e.coordinator));
  emit("routes", RoutesPayload(*e.coordinator));
}

void Service::startMonitoring(Engine e) {
  if (!e.coordinator) return;
  std::weak_ptr<Service> weak = weak_from_this();
  runtime::Go(
      [weak, e] {
        // The snapshot is taken anew each time, so the loop follows the service's current engine,
        // while the engine passed in supplies the context that ends it. Once the service is gone
        // this stays false.
        auto ready = [weak] {
          auto s = weak.lock();
          if (!s) return false;
          Engine now = s->snapshot();
          return now.velkor && now.coordinator;
        };
        auto send = [weak] {
          if (auto s = weak.lock()) s->sendMonitor(s->snapshot());
        };
        RunMonitorLoop(e.ctx, runtime::ClockFrom(e.ctx), ready, UIBackground, send);
      },
      {.name = "desktop-monitor"});
}

void Service::startLogging(Engine e) {
  std::weak_ptr<App> app = app_;
  auto factory = e.log_factory;
  runtime::Go(
      [factory, app, ctx = e.ctx] {
        ForwardLogs(factory, runtime::ClockFrom(ctx), [app](const Log& l) {
          // Lines still reach the ring after the app is gone; only the event is dropped.
          if (auto a = app.lock()) a->Emit("log", l);
        });
      },
      {.name = "desktop-logs"});
}

std::any Service::GetConnections() {
  auto c = coordinator();
  if (!c) return badjson::Value(std::make_shared<badjson::JSONArray>());
  return ConnectionsPayload(*c);
}

// Gives an empty array when the events cannot be encoded or read back.
std::any Service::GetLatestRouteProbes() {
  auto c = coordinator();
  std::vector<adapter::RouteProbeEvent> events;
  if (c) events = c->Monitoring().GetLatestRouteProbes();
  auto text = json::Marshal(events);
  if (text.Ok()) {
    if (auto v = ReadValue(text.Value())) return *v;
  }
  return badjson::Value(std::make_shared<badjson::JSONArray>());
}

void Service::SetWindowFocused(bool focused) {
  window_focused_.store(focused);
  applyUIBackground();
}

void Service::SetOverlayOpen(bool open) {
  overlay_open_.store(open);
  applyUIBackground();
}

// Background means neither focused nor showing the overlay: an open overlay keeps full speed even
// without focus. The setters must store their own flag before this runs.
bool Service::updateUIBackground() {
  bool background = !window_focused_.load() && !overlay_open_.load();
  ui_background.store(background);
  return background;
}

void Service::applyUIBackground() {
  bool background = updateUIBackground();
  if (auto c = coordinator()) c->Charts().SetUIBackground(background);
}

// A configured path takes precedence over the default location. ClearOfflineData makes the same
// choice, and the two must agree to act on the same cache.
int64_t Service::OfflineDataSavedAt(const std::string& token) {
  if (!options_.offline_cache_path.empty()) return coordinator::OfflineCacheSavedAt(options_.offline_cache_path, token);
  return coordinator::OfflineCacheSavedAt(token);
}

// The same error covers a missing coordinator and one without an offline cache.
Result<std::string> Service::LoadOfflineData() {
  auto c = coordinator();
  if (c) {
    if (auto* p = adapter::OptionalOf(c).offline_cache) return p->LoadOfflineCache();
  }
  return common::exceptions::New("service not running");
}

void Service::SaveOfflineIdentity(std::string identity) {
  if (auto* p = adapter::OptionalOf(coordinator()).offline_cache)
    p->SetOfflineIdentity(std::move(identity));
}

void Service::ClearOfflineData() {
  if (!options_.offline_cache_path.empty()) {
    coordinator::ClearOfflineCache(options_.offline_cache_path);
  } else {
    coordinator::ClearOfflineCache();
  }
}

// False can mean that there is no retrier or that the retrier itself returned false.
bool Service::RetryInterfaceCheck(std::string_view iface) {
  if (auto* p = adapter::OptionalOf(coordinator()).optimize_retrier)
    return p->RetryInterfaceOptimize(iface);
  return false;
}

}  // namespace velkor::desktop
