/*
 * Turns labels, titles and a ping reading into a desktop jump list and keeps it current from one
 * background thread. Set stores the newest content and ping callback and wakes Run, which gathers
 * icon files, builds the categories and hands them to the shell only when their text form differs
 * from the last list applied. A 30-second timer wakes the same loop, so the ping entry is renewed
 * without a new Set. Callers, thread and timer share one State behind its mutex; the pending
 * target kept there plays no part in the loop.
 */
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "common/http/transport.h"
#include "desktop/jumplist/jumplist.h"
#include "desktop/jumplist/target.h"
#include "desktop/platform/autostart.h"
#include "json/encode.h"
#include "runtime/context.h"
#include "service/filemanager/filemanager.h"

namespace velkor::desktop::jumplist {

namespace ex = common::exceptions;

void JSONDescribe(json::Record<JumpListLabels>& r) {
  r.Name("main.JumpListLabels");
  r.Field("General", &JumpListLabels::General, "general");
  r.Field("Overview", &JumpListLabels::Overview, "overview");
  r.Field("Settings", &JumpListLabels::Settings, "settings");
  r.Field("Favorites", &JumpListLabels::Favorites, "favorites");
  r.Field("Recent", &JumpListLabels::Recent, "recent");
  r.Field("InternetPing", &JumpListLabels::InternetPing, "internetPing");
  r.Field("InternetPingNone", &JumpListLabels::InternetPingNone, "internetPingNone");
}
void JSONDescribe(json::Record<JumpListTitle>& r) {
  r.Name("main.JumpListTitle");
  r.Field("ID", &JumpListTitle::ID, "id");
  r.Field("Name", &JumpListTitle::Name, "name");
  r.Field("IconURL", &JumpListTitle::IconURL, "iconUrl");
}
void JSONDescribe(json::Record<JumpListContent>& r) {
  r.Name("main.JumpListContent");
  r.Field("Labels", &JumpListContent::Labels, "labels");
  r.Field("PingIcon", &JumpListContent::PingIcon, "pingIcon");
  r.Field("SettingsIcon", &JumpListContent::SettingsIcon, "settingsIcon");
  r.Field("Favorites", &JumpListContent::Favorites, "favorites");
  r.Field("Recent", &JumpListContent::Recent, "recent");
}

// A reading that is unknown, zero or negative gives the "none" label. Otherwise "Ping: {0} ms"
// with 42 becomes "Ping: 42 ms"; the search resumes after the inserted digits, so repeated
// placeholders are all filled and the loop ends.
std::string JumpPingText(int32_t ms, bool known, const JumpListLabels& labels) {
  if (!known || ms <= 0) return labels.InternetPingNone;
  std::string out = labels.InternetPing, n = std::to_string(ms);
  for (size_t at = 0; (at = out.find("{0}", at)) != std::string::npos; at += n.size()) out.replace(at, 3, n);
  return out;
}

namespace {

// An empty string counts as blank too, since the search finds nothing in it.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// The key is the entry's target, the same string JumpIcons stores under. JumpIcons stores nothing
// for "overview", so in Run that entry shows the executable's own icon, as does an entry whose
// icon failed.
std::string IconFor(const std::map<std::string, std::string>& icons, const std::string& target,
                    const std::string& exe) {
  auto it = icons.find(target);
  return it == icons.end() ? exe : it->second;
}

}  // namespace

// The general category comes first with its three fixed entries, even when the content has no
// titles.
std::vector<JumpCategory> JumpCategories(const std::string& ping_text, const std::string& exe,
                                         const std::map<std::string, std::string>& icons,
                                         const JumpListContent& content) {
  const auto& l = content.Labels;
  std::vector<JumpCategory> out = {{l.General,
                                    {{l.Overview, "overview", IconFor(icons, "overview", exe), 0},
                                     {ping_text, "ping", IconFor(icons, "ping", exe), 0},
                                     {l.Settings, "settings", IconFor(icons, "settings", exe), 0}}}};
  auto titles = [&](const std::vector<JumpListTitle>& list, const std::string& name) {
    JumpCategory cat{name, {}};
    for (const auto& t : list) {
      // Skipping bad ids here keeps each "title:" target acceptable to ValidTarget when it comes
      // back as an argument.
      if (!ValidTitleID(t.ID) || Blank(t.Name)) continue;
      std::string target = "title:" + t.ID;
      cat.Items.push_back({t.Name, target, IconFor(icons, target, exe), 0});
    }
    // A title category left without entries is dropped, so no bare heading appears.
    if (!cat.Items.empty()) out.push_back(std::move(cat));
  };
  titles(content.Favorites, l.Favorites);
  titles(content.Recent, l.Recent);
  return out;
}

// Maps targets to icon paths. A failed icon only leaves its key out, and an empty folder gives an
// empty map, so the list can still be built with fallback icons.
std::map<std::string, std::string> JumpIcons(const std::string& folder, const JumpListContent& content,
                                             const Fetcher& fetch, runtime::Clock& clock) {
  std::map<std::string, std::string> out;
  if (folder.empty()) return out;
  for (auto [key, url] : {std::pair{"ping", &content.PingIcon}, {"settings", &content.SettingsIcon}}) {
    auto path = JumpIconFromDataURL(folder, key, *url);
    if (path.Ok()) out[key] = path.Value();
  }
  for (const auto* list : {&content.Favorites, &content.Recent}) {
    for (const auto& t : *list) {
      if (!ValidTitleID(t.ID) || t.IconURL.empty()) continue;
      auto path = JumpTitleIcon(folder, t.ID, t.IconURL, fetch, clock);
      // A title in both lists is handled twice under one key; the later successful path wins.
      if (path.Ok()) out["title:" + t.ID] = path.Value();
    }
  }
  return out;
}

// Serves as the fingerprint Run compares between passes, so it must cover each field whose change
// should reach the shell. It is never empty: no categories give "[]".
std::string CategoriesText(const std::vector<JumpCategory>& categories) {
  std::string out = "[";
  for (const auto& c : categories) {
    out += "{" + c.Name + " [";
    for (const auto& i : c.Items) out += "{" + i.Title + " " + i.Target + " " + i.Icon + " " + std::to_string(i.IconIndex) + "} ";
    out += "]} ";
  }
  return out + "]";
}

namespace {

// An HTTP GET within 10 s through the process's pooled client.
Fetcher DefaultFetcher(runtime::Clock& clock) {
  // The clock is captured by reference and must outlive the fetcher.
  return [&clock](const std::string& url, size_t limit) -> Result<Fetched> {
    // Static, so connections are pooled across calls and across fetchers.
    static common::http::Transport transport(common::http::TransportOptions{.body_limit = kMaxIconBody});
    common::http::ClientRequest req;
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return ex::New("icon ", url, ": not an HTTP address");
    req.scheme = url.substr(0, scheme_end);
    if (req.scheme != "http" && req.scheme != "https") return ex::New("icon ", url, ": not an HTTP address");
    std::string rest = url.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    // "host/a.png" splits into host "host" and target "/a.png". Without a slash the whole rest is
    // the host and the target is "/".
    req.host = rest.substr(0, slash);
    req.target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(10), &clock);
    auto r = transport.RoundTrip(ctx, req);
    cancel();
    if (!r.Ok()) return r.Err();
    std::string body = std::move(r.Value().body);
    // A longer body is cut to the caller's limit rather than refused, and the HTTP status is
    // handed back unjudged, so the caller has to check both.
    if (body.size() > limit) body.resize(limit);
    return Fetched{r.Value().status, std::move(body)};
  };
}

void Line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

// Held by shared_ptr so that a timer callback can keep it through a weak_ptr without touching the
// manager itself.
struct JumpListManager::State {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<JumpListContent> content;
  std::string pending;
  PingFunc ping;
  bool wake = false;  // one pending wake-up at most
  bool tick = false;
  bool stop = false;
  bool started = false;
  // Raised by the destructor; a timer callback armed under an older value does nothing.
  uint64_t generation = 0;
  runtime::TimerId timer = 0;
};

namespace {

// The 30-second ticker: each tick marks itself and arms the next.
void ArmTick(const std::shared_ptr<JumpListManager::State>& st, runtime::Clock* clock);

}  // namespace

// The clock must be settled before the default fetcher, which binds to it.
JumpListManager::JumpListManager(Options options) : options_(std::move(options)), st_(std::make_shared<State>()) {
  if (!options_.clock) options_.clock = &runtime::SystemClock();
  if (!options_.shell) options_.shell = com::DesktopFileShell();
  if (!options_.fetch) options_.fetch = DefaultFetcher(*options_.clock);
}

// Setting stop under mu means the waiting thread cannot miss it between its check and its sleep.
// The join waits for a pass already under way, because Run looks at stop only when it returns to
// the wait.
JumpListManager::~JumpListManager() {
  runtime::TimerId timer;
  {
    std::lock_guard lock(st_->mu);
    st_->stop = true;
    st_->generation++;
    timer = st_->timer;
  }
  st_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  if (timer) options_.clock->Cancel(timer);
}

// There is one slot: a second target replaces one not yet taken.
void JumpListManager::SetPending(const std::string& target) {
  std::lock_guard lock(st_->mu);
  st_->pending = target;
}

// Reads and clears in one locked step, so a target is delivered once; empty means none was
// waiting.
std::string JumpListManager::TakePending() {
  std::lock_guard lock(st_->mu);
  return std::exchange(st_->pending, "");
}

void JumpListManager::Set(PingFunc ping, const JumpListContent& content) {
  JumpListContent copy = content;
  bool start = false;
  {
    std::lock_guard lock(st_->mu);
    st_->content = std::move(copy);
    st_->ping = std::move(ping);
    // Decided under mu, so concurrent first calls start a single thread.
    if (!st_->started) st_->started = start = true;
    // Set before the thread may exist. Nothing is lost, since Run tests the flag before it sleeps,
    // and several calls during one pass merge into one further pass with the latest content.
    st_->wake = true;
  }
  if (start) thread_ = std::thread([this] { Run(); });
  st_->cv.notify_all();
}

namespace {

// The caller must hold mu, as this reads generation and writes timer.
void ArmTick(const std::shared_ptr<JumpListManager::State>& st, runtime::Clock* clock) {
  std::weak_ptr<JumpListManager::State> weak = st;
  uint64_t gen = st->generation;
  st->timer = clock->Schedule(clock->Now() + std::chrono::seconds(30), [weak, clock, gen] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->generation != gen || s->stop) return;
      s->tick = true;
      ArmTick(s, clock);
    }
    s->cv.notify_all();
  });
}

}  // namespace

// Thread body. Setup runs once, then each pass copies the shared state under mu and works
// unlocked, so slow fetches or pings do not block Set.
void JumpListManager::Run() {
  std::string exe = options_.exe;
  if (exe.empty()) {
    auto own = platform::OwnExecutable();
    if (!own.Ok()) {
      Line("jump list: " + own.Err().Text());
      return;
    }
    exe = own.Value();
  }
  std::string folder = options_.icon_folder;
  if (folder.empty()) {
    std::string conf = service::filemanager::UserConfigDir();
    if (!conf.empty()) folder = conf + "/velkor/jumplist";
  }
  std::error_code ec;
  if (folder.empty() || (!std::filesystem::is_directory(folder, ec) && !std::filesystem::create_directories(folder, ec))) {
    Line("jump list: icon folder: " + (ec ? ec.message() : std::string("no configuration folder")));
    // An empty folder makes JumpIcons return nothing, so the list goes on with the executable's
    // icon instead of failing.
    folder.clear();
  } else {
    ::chmod(folder.c_str(), 0755);
  }
  runtime::Clock& clock = *options_.clock;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stop) return;
    ArmTick(st_, &clock);
  }
  std::string applied;
  for (;;) {
    std::optional<JumpListContent> content;
    PingFunc ping;
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return st_->stop || st_->wake || st_->tick; });
      if (st_->stop) return;
      // Cleared before the work starts, so a Set arriving during the pass triggers another one.
      st_->wake = st_->tick = false;
      content = st_->content;
      ping = st_->ping;
    }
    // A tick can come before there is content to show.
    if (!content) continue;
    auto [ms, known] = ping ? ping() : std::pair<int32_t, bool>{0, false};
    auto icons = JumpIcons(folder, *content, options_.fetch, clock);
    auto cats = JumpCategories(JumpPingText(ms, known, content->Labels), exe, icons, *content);
    std::string text = CategoriesText(cats);
    if (text != applied) {
      if (Error err = ApplyJumpList(*options_.shell, exe, cats)) {
        Line("jump list: " + err.Text());
      } else {
        // Recorded only on success, so a failed apply is tried again on the next wake or tick even
        // if nothing changed.
        applied = text;
      }
    }
    // Called after each pass with content, also when the list was unchanged or could not be
    // applied.
    if (options_.refreshed) options_.refreshed();
  }
}

JumpListManager& ProcessJumpList() {
  static auto* m = new JumpListManager(JumpListManager::Options{});  // its task lives until exit
  return *m;
}

}  // namespace velkor::desktop::jumplist
