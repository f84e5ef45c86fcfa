/*
 * Counts traffic per local port and turns it into speeds and totals per app and adapter. Packet
 * calls find or make the port's flow without taking mu_, ask the rule buckets whether an arriving
 * frame may pass, and add to atomic counters. Tick, under mu_, drains those counters, looks up
 * port owners when needed, credits the bytes, retires silent flows and matches the rules again.
 * Where locks nest, mu_ is taken before created_mu_ or links_mu_.
 */
#include <cctype>
#include <optional>

#include "apptraffic/meter_internal.h"
#include "runtime/timer.h"

namespace velkor::apptraffic {

namespace {

// A flow is retired on its 30th tick in a row without bytes.
constexpr int kIdleTicks = 30;
constexpr int kPidTicks = 60;
constexpr int kTableEvery = 5;
constexpr int kLookups = 5;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Lets different spellings of a path share one key: C:/Games/Sub/ becomes c:\games\sub here.
// Folder matching looks at the character after the key, so no separator may stay at the end.
std::string PathKey(std::string_view path) {
  std::string key = Lower(path);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

std::string AppName(std::string_view path) {
  if (!path.empty() && path.front() == ':') return std::string(path.substr(1));
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

Meter::Meter(Config cfg)
    : cfg_(std::move(cfg)),
      start_(std::chrono::steady_clock::now()),
      slots_(std::make_unique<std::array<std::atomic<Flow*>, 2 * 65536>>()),
      self_(std::make_unique<App>()) {
  for (auto& s : *slots_) s.store(nullptr, std::memory_order_relaxed);
  if (!cfg_.Now) {
    auto start = start_;
    cfg_.Now = [start] {
      return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                         .count());
    };
  }
  if (!cfg_.Wall) cfg_.Wall = [] { return std::chrono::system_clock::now(); };
  self_->self = true;
  self_->key = self_->path = self_->name = ":Self";
  usage_ = Usage::Load(cfg_.UsagePath);
  usage_.Roll(cfg_.Wall());
}

Meter::~Meter() {
  // No packet thread may run by now; flows still in the lists are ours.
  for (Flow* f : flows_) delete f;
  for (Flow* f : created_) delete f;
  for (RuleState* r : rules_) delete r;
  delete profile_caps_.load();
}

Meter::Flow* Meter::FlowFor(uint8_t transport, uint16_t port) {
  // Each transport has 65,536 slots: UDP port 53 is at 65,536 + 53 = 65,589.
  std::atomic<Flow*>& slot = (*slots_)[size_t(transport) << 16 | port];
  if (Flow* f = slot.load(std::memory_order_acquire)) return f;
  auto* made = new Flow(transport, port, UnixMillis(cfg_.Wall()));
  Flow* expected = nullptr;
  // Another thread filled the slot first: expected now holds its flow, and ours was never visible
  // to other threads, so it can go at once.
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;
    return expected;
  }
  std::lock_guard lock(created_mu_);
  created_.push_back(made);
  return made;
}

namespace {

// How the packet path reads a frame: with its Ethernet header (the packet
// filter's) or without one (the TUN adapter's).
struct EthernetFrames {
  static PortOf Local(std::span<const uint8_t> f) { return LocalPort(f); }
  static PortOf Source(std::span<const uint8_t> f) { return SourcePort(f); }
  static PeerAddr Peer(std::span<const uint8_t> f, bool inbound) { return PeerOf(f, inbound); }
};
struct IPPackets {
  static PortOf Local(std::span<const uint8_t> f) { return LocalPortIP(f); }
  static PortOf Source(std::span<const uint8_t> f) { return SourcePortIP(f); }
  static PeerAddr Peer(std::span<const uint8_t> f, bool inbound) { return PeerOfIP(f, inbound); }
};

}  // namespace

// Returns true if the frame is to be dropped, which only kArrived can give. n is passed apart from
// head because head may hold just the start of the packet.
template <class Frames>
bool Meter::Count(std::span<const uint8_t> head, int64_t n, Direction d, apptraffic::Link* link) {
  const bool down = d != Direction::kUp;
  PortOf p = down ? Frames::Local(head) : Frames::Source(head);
  if (!p.ok) return false;
  // Opened before the flow is looked up, since Tick may retire the flow or its rules while they
  // are used here.
  grace::Section section;
  Flow* f = FlowFor(p.transport, p.port);
  f->SamplePeer([&] { return Frames::Peer(head, down); });
  switch (d) {
    case Direction::kArrived:
      return Arrived(f, n, link);
    case Direction::kDelivered:
      // From now on Arrived skips the limits for this flow and Tick marks its app as routed. The
      // load avoids a write on each frame.
      if (!f->proxied.load(std::memory_order_relaxed)) f->proxied.store(true, std::memory_order_relaxed);
      f->bytes.fetch_add(n, std::memory_order_relaxed);
      return false;
    case Direction::kUp:
      f->up.fetch_add(n, std::memory_order_relaxed);
      return false;
  }
  return false;
}

bool Meter::Inbound(std::span<const uint8_t> frame, apptraffic::Link* link) {
  return Count<EthernetFrames>(frame, int64_t(frame.size()), Direction::kArrived, link);
}

bool Meter::InboundPacket(std::span<const uint8_t> head, size_t size, apptraffic::Link* link) {
  return Count<IPPackets>(head, int64_t(size), Direction::kArrived, link);
}

// Inside a grace section.
bool Meter::Arrived(Flow* f, int64_t n, apptraffic::Link* link) {
  // A null link keeps the last known one, so later frames without a link are still charged to that
  // adapter.
  if (link && f->link.load(std::memory_order_relaxed) != link) f->link.store(link, std::memory_order_relaxed);
  App* app = f->app.load(std::memory_order_acquire);
  if (app && !f->proxied.load(std::memory_order_relaxed)) {
    std::optional<int64_t> now;
    auto passes = [&](RuleState* r) {
      if (!r || !r->Acts()) return true;
      if (!now) now = NowNanos();
      return r->bucket->Take(n, *now);
    };
    apptraffic::Link* on = f->link.load(std::memory_order_relaxed);
    // Adapter, app, then pc: a refusal ends the chain, so a later bucket pays only for frames the
    // earlier ones let through. The adapter rule belongs to the link, so cappable is checked here;
    // the other two pointers are null for such apps.
    if (on && app->cappable.load(std::memory_order_acquire) && !passes(on->rule.load(std::memory_order_acquire))) {
      return true;
    }
    if (!passes(app->rule.load(std::memory_order_acquire))) return true;
    if (!passes(app->pc.load(std::memory_order_acquire))) return true;
  }
  // Reached only by frames that pass, so dropped ones are left out of the totals.
  f->bytes.fetch_add(n, std::memory_order_relaxed);
  return false;
}

void Meter::Delivered(std::span<const uint8_t> frame) {
  (void)Count<EthernetFrames>(frame, int64_t(frame.size()), Direction::kDelivered, nullptr);
}

void Meter::DeliveredPacket(std::span<const uint8_t> head, size_t size) {
  (void)Count<IPPackets>(head, int64_t(size), Direction::kDelivered, nullptr);
}

void Meter::Outbound(std::span<const uint8_t> frame) {
  (void)Count<EthernetFrames>(frame, int64_t(frame.size()), Direction::kUp, nullptr);
}

void Meter::OutboundPacket(std::span<const uint8_t> head, size_t size) {
  (void)Count<IPPackets>(head, int64_t(size), Direction::kUp, nullptr);
}

void Meter::AddSelfDownload(apptraffic::Link* link, int64_t bytes) {
  if (!link || bytes <= 0) return;
  std::lock_guard lock(mu_);
  self_->tickByLink[link] += bytes;
}

apptraffic::Link* Meter::Link(std::string_view adapter_name) {
  std::lock_guard lock(links_mu_);
  // Keyed in lower case, while name keeps the first spelling seen. Flows store the raw pointer,
  // and the unique_ptr keeps that address fixed as the map grows.
  auto& slot = links_[Lower(adapter_name)];
  if (!slot) {
    slot = std::make_unique<apptraffic::Link>();
    slot->name = std::string(adapter_name);
  }
  return slot.get();
}

void Meter::Run(const runtime::Context& ctx) {
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  auto ticker = runtime::Ticker::New(clock, std::chrono::seconds(1));
  runtime::MonoTime prev = clock.Now();
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker->C(), tick);
    runtime::SignalCase done(ctx.Done());
    if (runtime::Select({&done, &ticked}) == 0) break;
    // Speeds use the measured gap, not a fixed second, so a late tick does not inflate them.
    runtime::MonoTime at = tick ? *tick : clock.Now();
    Tick(int64_t((at - prev).count()));
    prev = at;
  }
  ticker->Stop();
  SaveUsage();
}

void Meter::SaveUsage() {
  std::lock_guard lock(mu_);
  usage_.Save();
}

// The order matters: counters are drained first, Resolve then hands held bytes to their apps, and
// only after that are speeds and totals computed.
void Meter::Tick(int64_t elapsed) {
  std::lock_guard lock(mu_);
  ticks_++;
  {
    std::lock_guard created(created_mu_);
    flows_.insert(flows_.end(), created_.begin(), created_.end());
    created_.clear();
  }

  bool wanted = false;
  for (Flow* f : flows_) {
    // Read and cleared in one step, so bytes added by packet threads meanwhile fall into the next
    // tick.
    int64_t down = f->bytes.exchange(0);
    int64_t up = f->up.exchange(0);
    f->peerDue.store(true, std::memory_order_relaxed);
    f->idle = down > 0 || up > 0 ? 0 : f->idle + 1;
    f->downTotal += down;
    f->upTotal += up;
    f->tickDown = down;
    f->tickUp = up;
    App* app = f->app.load(std::memory_order_relaxed);
    if (app) {
      app->tickBytes += down;
      apptraffic::Link* link = f->link.load(std::memory_order_relaxed);
      if (link && down > 0) app->tickByLink[link] += down;
    } else {
      f->pending += down;
      // Download bytes ask for a lookup in each tick they arrive; upload alone stops asking after
      // five failures.
      if (f->pending > 0 || (up > 0 && f->waited < kLookups)) wanted = true;
    }
  }
  // Known ports are checked again every 5 ticks too, as a port can pass to another process.
  if (wanted || (!flows_.empty() && ticks_ - last_table_ >= kTableEvery)) Resolve();

  // self_ is not in apps_: its bytes count for the adapters below but for no app.
  self_->tickBytes = 0;
  usage_.Roll(cfg_.Wall());
  {
    std::lock_guard links(links_mu_);
    for (auto& [link, amount] : self_->tickByLink) {
      link->tickBytes += amount;
      usage_.AddLink(link->name, amount);
    }
  }
  self_->tickByLink.clear();

  for (auto& [key, app] : apps_) app->routed = false;
  std::vector<Flow*> kept;
  kept.reserve(flows_.size());
  for (Flow* f : flows_) {
    if (f->idle >= kIdleTicks) {
      // Clears the slot only if it still holds this flow. A packet thread may have read the
      // pointer just before, hence the deferred delete.
      Flow* expected = f;
      (*slots_)[size_t(f->proto) << 16 | f->port].compare_exchange_strong(expected, nullptr);
      retired_.Retire(f, [](void* p) { delete static_cast<Flow*>(p); });
      continue;
    }
    kept.push_back(f);
    App* app = f->app.load(std::memory_order_relaxed);
    if (app && f->proxied.load(std::memory_order_relaxed)) app->routed = true;
  }
  flows_.swap(kept);

  double secs = double(elapsed) / 1e9;
  if (!(secs > 0)) secs = 1;
  for (Flow* f : flows_) {
    f->downSpeed = int64_t(double(f->tickDown) / secs);
    f->upSpeed = int64_t(double(f->tickUp) / secs);
  }
  {
    std::lock_guard links(links_mu_);
    for (auto& [key, app] : apps_) {
      // 3,000,000 bytes over 1.5 seconds give 2,000,000 a second, while total grows by the full
      // 3,000,000.
      app->speed = int64_t(double(app->tickBytes) / secs);
      app->total += app->tickBytes;
      if (app->tickBytes > 0) usage_.AddApp(app->key, app->tickBytes);
      app->tickBytes = 0;
      app->bySpeed.clear();
      for (auto& [link, amount] : app->tickByLink) {
        link->tickBytes += amount;
        usage_.AddLink(link->name, amount);
        app->bySpeed[link] = int64_t(double(amount) / secs);
      }
      app->tickByLink.clear();
      // A ring of 60 ticks: head is the slot written next and, once it has wrapped, the oldest
      // value.
      app->history[size_t(app->head)] = app->speed;
      app->head = (app->head + 1) % 60;
    }
    for (auto& [key, link] : links_) {
      link->speed = int64_t(double(link->tickBytes) / secs);
      link->tickBytes = 0;
      link->history[size_t(link->head)] = link->speed;
      link->head = (link->head + 1) % 60;
    }
  }

  retired_.Reclaim();
  if (usage_.CountTick()) usage_.Save();
  for (auto it = pids_.begin(); it != pids_.end();) {
    // An entry last seen at tick 100 goes at tick 161, after which a reused pid is looked up
    // afresh.
    it = ticks_ - it->second.seen > kPidTicks ? pids_.erase(it) : std::next(it);
  }
  // Last, so that apps found in this tick get their rules now and expired rules stop acting.
  ApplyRules();
}

void Meter::Resolve() {
  last_table_ = ticks_;
  PortOwners tcp, udp;
  if (!cfg_.Owners || cfg_.Owners->Ports(tcp, udp)) return;
  for (Flow* f : flows_) {
    const PortOwners& table = f->proto == kTCP ? tcp : udp;
    auto it = table.find(f->port);
    App* app = f->app.load(std::memory_order_relaxed);
    if (it != table.end()) {
      if (app && f->pid == it->second) continue;
      // A port that only a closed connection holds (TIME-WAIT: no process)
      // keeps the owner it had; the program that used it is gone, not
      // replaced.
      if (app && it->second == 0) continue;
      // Bytes already credited this tick stay with the old app; only those held while no owner was
      // known move to the new one.
      f->pid = it->second;
      app = AppFor(f->pid);
      f->app.store(app, std::memory_order_release);
      app->tickBytes += f->pending;
      apptraffic::Link* link = f->link.load(std::memory_order_relaxed);
      if (link && f->pending > 0) app->tickByLink[link] += f->pending;
      f->pending = 0;
      f->waited = 0;
    } else if (!app) {
      // waited is not reset, so after the fifth miss each further miss drops its bytes at once.
      if (++f->waited >= kLookups) f->pending = 0;
    }
  }
}

Meter::App* Meter::AppFor(uint32_t pid) {
  if (pid == cfg_.SelfPID) return self_.get();
  if (auto it = pids_.find(pid); it != pids_.end()) {
    it->second.seen = ticks_;
    return it->second.app;
  }
  std::string path = cfg_.Owners ? cfg_.Owners->Path(pid) : std::string();
  if (path.empty()) path = ":Unknown";
  std::string key = PathKey(path);
  auto& slot = apps_[key];
  if (!slot) {
    slot = std::make_unique<App>();
    slot->key = key;
    slot->path = path;
    slot->name = AppName(path);
  }
  pids_[pid] = {slot.get(), ticks_};
  return slot.get();
}

void Meter::SetGaming(bool gaming) {
  // No change, no lock. Otherwise only the active flags depend on gaming, so no rematch is needed
  // and the rules act at once.
  if (gaming_.exchange(gaming) == gaming) return;
  std::lock_guard lock(mu_);
  ActivateRules();
}

}  // namespace velkor::apptraffic
