/*
 * Keeps the profile rules and answers from them whether a program or destination is captured. Each
 * change to the rules rebuilds the merged lists whole under the exclusive side of the rule lock,
 * while Match, ShouldHijackDNS and the getters read them under the shared side. Apart from that, a
 * watcher task waits on the driver's adapter-list event and starts the registered hooks, which
 * have their own lock. Close ends the watcher before it lets go of the driver and the event.
 */
#include "adapter/filterapi/packet_filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "common/netipx/ipset.h"

namespace velkor::adapter::filterapi {

namespace ex = common::exceptions;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <class T>
void AppendOnce(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Compared by source text, because two profiles with the same pattern hold separately compiled
// objects that pointer equality would keep twice.
void AppendRegexOnce(std::vector<RegexPtr>& list, const RegexPtr& re) {
  for (const auto& have : list)
    if (have->pattern() == re->pattern()) return;
  list.push_back(re);
}

// The pattern may match anywhere in the path unless it carries its own anchors.
bool AnyRegexMatches(const std::vector<RegexPtr>& list, std::string_view path) {
  for (const auto& re : list)
    if (RE2::PartialMatch(path, *re)) return true;
  return false;
}

// Plain substrings, not prefixes: "/opt/" is also found in "/srv/opt/x".
bool AnyContained(const std::vector<std::string>& fragments, std::string_view path) {
  for (const auto& f : fragments)
    if (path.find(f) != std::string_view::npos) return true;
  return false;
}

bool AnyEqual(const std::vector<std::string>& names, std::string_view base) {
  return std::find(names.begin(), names.end(), base) != names.end();
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  // Matters for a path with a volume but no slash: "C:tool.exe" gives "tool.exe".
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) path.remove_prefix(2);
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool isDNSClientService(std::string_view path) { return EqualFold(BaseName(path), "svchost.exe"); }

Result<std::shared_ptr<PacketFilter>> PacketFilter::New(const runtime::Context& ctx) {
  auto api = fa::FilterApi::NewFilterApi();
  if (!api.Ok()) return ex::New(api.Err().Text(), "Velkor driver is not installed");
  auto table = fa::driver::StaticFilters::NewStaticFilters(api.Value(), true, true);
  if (!table.Ok()) return ex::Cause(table.Err(), "get static filter (packetfilter)");
  fa::SafeEvent event = fa::SafeEvent::Create(true, false);
  if (!event.IsValid()) return ex::New("error creating event for adapter: the system refused a new event");

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<PacketFilter> f(new PacketFilter());
  f->ctx_ = ctx;
  f->api_ = api.Value();
  f->staticFilters_ = std::shared_ptr<fa::driver::StaticFilters>(std::move(table).Value());
  f->adapterEvent_ = event;
  // The task holds a raw pointer, since a shared one would keep the filter alive and its
  // destructor from running. That is sound only because Close joins the task before any member
  // goes away.
  f->watcher_ = runtime::Task::Spawn([raw = f.get()] { raw->Watch(); }, {.name = "adapter-watch"});
  // The watcher already runs at this point, so a failure has to go through Close to stop it.
  if (Error err = f->api_->SetAdapterListChangeEvent(event.Raw())) {
    (void)f->Close();
    return err;
  }
  return f;
}

PacketFilter::~PacketFilter() { (void)Close(); }

// The event is reset before the flags are checked and before the hooks start. A change that comes
// while hooks are being started signals it again and gets its own round, and a reset that swallows
// Close's signal is harmless because closed_ was set before that signal.
void PacketFilter::Watch() {
  while (!ctx_.Err() && !closed_.load()) {
    auto [_, err] = adapterEvent_.Wait(0xFFFFFFFF);
    if (err) return;  // the event is gone
    (void)adapterEvent_.Reset();
    if (ctx_.Err() || closed_.load()) return;
    TriggerHooks();
  }
}

// The hooks are copied out and the lock released before any is started, so a hook may register or
// unregister without deadlock. The price is that a hook already copied can still run after it was
// unregistered.
void PacketFilter::TriggerHooks() {
  std::vector<AdapterChangeHook> hooks;
  {
    std::shared_lock lock(hookMutex_);
    for (const auto& [_, hook] : adapterChangeHooks_) hooks.push_back(hook);
  }
  for (auto& hook : hooks) {
    // Each hook on its own task with its own list; a failing request or hook
    // touches only that run.
    (void)runtime::TryGo(
        [api = api_, hook = std::move(hook)] {
          auto list = api->GetTcpipBoundAdaptersInfo();
          if (!list.Ok()) return;
          try {
            hook(std::any(list.Value()));
          } catch (...) {
          }
        },
        {.name = "adapter-hook"});
  }
}

Error PacketFilter::Close() {
  // Only the first call does the work; later ones, such as the destructor's, return at once.
  if (closed_.exchange(true)) return {};
  // The flag is set first, then the event wakes the watcher from its endless wait, and only then
  // can the join return.
  if (adapterEvent_.IsValid()) (void)adapterEvent_.Signal();
  if (watcher_.Joinable()) watcher_.Join();
  // Needs the handle, so it comes before the handle is closed.
  if (staticFilters_) (void)api_->ResetPacketFilterTable();
  if (api_) api_->Close();
  (void)adapterEvent_.Close();
  return {};
}

void PacketFilter::SetProfileRule(std::string id, std::vector<std::string> names, std::vector<std::string> paths,
                                  std::vector<RegexPtr> regexes, std::vector<IPSetPtr> ip_sets, bool hijack_dns) {
  {
    std::unique_lock lock(mu_);
    profileRules_[std::move(id)] = ProfileRule{.hijackDNS = hijack_dns,
                                               .ipSet = std::move(ip_sets),
                                               .processName = std::move(names),
                                               .processPath = std::move(paths),
                                               .processPathRegex = std::move(regexes)};
  }
  // ReloadRules takes the same lock, which is not recursive, so it must be called after the block
  // above has released it. Until it finishes, readers still see the old lists.
  ReloadRules();
}

void PacketFilter::RemoveProfileRule(std::string_view id) {
  {
    std::unique_lock lock(mu_);
    if (auto it = profileRules_.find(id); it != profileRules_.end()) profileRules_.erase(it);
  }
  ReloadRules();
}

void PacketFilter::ReloadRules() {
  // Held for the whole rebuild, so no reader sees half of it and two rebuilds cannot interleave.
  std::unique_lock lock(mu_);
  // New vectors each time, never edits in place: lists handed out by the getters earlier stay as
  // they were.
  auto ipSet = std::make_shared<std::vector<IPSetPtr>>();
  auto names = std::make_shared<std::vector<std::string>>();
  auto paths = std::make_shared<std::vector<std::string>>();
  auto regexes = std::make_shared<std::vector<RegexPtr>>();
  Merged m;
  for (const auto& [_, rule] : profileRules_) {
    if (rule.hijackDNS) m.hijackAnyDNS = true;
    // Sets are compared by pointer, so equal sets built separately are both kept.
    for (const auto& set : rule.ipSet)
      if (set) AppendOnce(*ipSet, set);
    // An empty name or fragment would match every program: server data must
    // not capture all traffic by leaving a field blank.
    for (const auto& n : rule.processName) {
      if (n.empty()) continue;
      AppendOnce(*names, n);
      if (rule.hijackDNS) AppendOnce(m.hijackProcessName, n);
    }
    for (const auto& p : rule.processPath) {
      if (p.empty()) continue;
      AppendOnce(*paths, p);
      if (rule.hijackDNS) AppendOnce(m.hijackProcessPath, p);
    }
    for (const auto& re : rule.processPathRegex) {
      if (!re) continue;
      AppendRegexOnce(*regexes, re);
      if (rule.hijackDNS) AppendRegexOnce(m.hijackProcessPathRegex, re);
    }
  }
  m.ipSet = std::move(ipSet);
  m.processName = std::move(names);
  m.processPath = std::move(paths);
  m.processPathRegex = std::move(regexes);
  merged_ = std::move(m);
}

// A regex counts by its source text, not by what it matches: ".*" does not name the service, while
// "(?i)SvcHost", lowered to "(?i)svchost", does.
bool PacketFilter::namesDNSClientService() const {
  for (const auto& n : *merged_.processName)
    if (EqualFold(n, "svchost.exe")) return true;
  for (const auto& p : *merged_.processPath)
    if (isDNSClientService(p)) return true;
  for (const auto& re : *merged_.processPathRegex) {
    std::string lower = re->pattern();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("svchost") != std::string::npos) return true;
  }
  return false;
}

// Names are compared with the base name and fragments and regexes with the full path, all
// respecting case unless a regex says otherwise. The IP sets come last and apply to any other
// program.
bool PacketFilter::Match(std::string_view path, const common::netip::Addr& destination) {
  std::shared_lock lock(mu_);
  // Decided here for good, before the lists: otherwise a broad regex or an IP set covering the
  // destination would capture the service host without any profile naming it.
  if (isDNSClientService(path)) return namesDNSClientService();
  if (AnyEqual(*merged_.processName, BaseName(path))) return true;
  if (AnyContained(*merged_.processPath, path)) return true;
  if (AnyRegexMatches(*merged_.processPathRegex, path)) return true;
  if (destination.IsValid()) {
    for (const auto& set : *merged_.ipSet)
      if (set->Contains(destination)) return true;
  }
  return false;
}

// Only profiles with hijacking on count here, and IP sets play no part.
bool PacketFilter::ShouldHijackDNS(std::string_view path) {
  if (path.empty()) return false;
  std::shared_lock lock(mu_);
  // One hijacking profile is enough to take in the service host, even unnamed, because the DNS
  // Client service sends lookups on behalf of other programs.
  if (merged_.hijackAnyDNS && isDNSClientService(path)) return true;
  if (AnyEqual(merged_.hijackProcessName, BaseName(path))) return true;
  if (AnyContained(merged_.hijackProcessPath, path)) return true;
  return AnyRegexMatches(merged_.hijackProcessPathRegex, path);
}

// The lock covers only the copy of the pointer; the caller then reads a list that no rebuild
// changes.
std::shared_ptr<const std::vector<std::string>> PacketFilter::GetProcessName() {
  std::shared_lock lock(mu_);
  return merged_.processName;
}
std::shared_ptr<const std::vector<std::string>> PacketFilter::GetProcessPath() {
  std::shared_lock lock(mu_);
  return merged_.processPath;
}
std::shared_ptr<const std::vector<RegexPtr>> PacketFilter::GetProcessPathRegex() {
  std::shared_lock lock(mu_);
  return merged_.processPathRegex;
}
std::shared_ptr<const std::vector<IPSetPtr>> PacketFilter::GetIPSet() {
  std::shared_lock lock(mu_);
  return merged_.ipSet;
}

AdapterChangeHookHandle PacketFilter::RegisterAdapterChangeHook(AdapterChangeHook hook) {
  std::unique_lock lock(hookMutex_);
  // Handles count up from 1 and are not reused, so a stale one cannot remove a later hook.
  AdapterChangeHookHandle h = nextHook_++;
  adapterChangeHooks_.emplace_back(h, std::move(hook));
  return h;
}

// An unknown handle removes nothing. The call does not wait for a run of the hook that has already
// started.
void PacketFilter::UnregisterAdapterChangeHook(AdapterChangeHookHandle handle) {
  std::unique_lock lock(hookMutex_);
  std::erase_if(adapterChangeHooks_, [handle](const auto& e) { return e.first == handle; });
}

void PacketFilter::ClearAdapterChangeHooks() {
  std::unique_lock lock(hookMutex_);
  adapterChangeHooks_.clear();
}

}  // namespace velkor::adapter::filterapi
