#include "common/ioloop/loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "common/exceptions/exceptions.h"

namespace velkor::common::ioloop {

namespace exceptions = common::exceptions;

namespace {
thread_local Loop* current = nullptr;
// Hooks that queue themselves again run at most this many passes a round;
// the rest wait for the next round, which then does not sleep.
constexpr int kHookPasses = 8;
constexpr int kEvents = 256;
}  // namespace

Result<std::unique_ptr<Loop>> Loop::Start(LoopOptions options) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return exceptions::Cause(exceptions::Errno(errno), "epoll_create1");
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(ep);
    return exceptions::Cause(exceptions::Errno(e), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int e = errno;
    close(ep);
    close(wake);
    return exceptions::Cause(exceptions::Errno(e), "epoll_ctl");
  }
  std::unique_ptr<Loop> loop(new Loop(std::move(options), ep, wake));
  Loop* raw = loop.get();
  auto task = runtime::Task::TrySpawn([raw] { raw->Run(); }, {raw->name_, 0});
  if (!task.Ok()) return task.Err();
  loop->task_ = std::move(task).Value();
  return loop;
}

Loop::Loop(LoopOptions options, int epoll, int wake)
    : name_(std::move(options.name)),
      cpu_(options.cpu),
      pace_(options.pace),
      clock_(options.clock ? *options.clock : runtime::SystemClock()),
      system_clock_(&clock_ == &runtime::SystemClock()),
      pacing_(pace_ > runtime::Duration::zero() && system_clock_),
      gauge_(pace_),
      epoll_(epoll),
      wake_(wake),
      wheel_(clock_.Now(), options.slot),
      now_(clock_.Now()),
      slots_(1),
      alive_(std::make_shared<std::atomic<Loop*>>(this)) {}

Loop::~Loop() {
  Stop();
  alive_->store(nullptr);
  if (fake_wake_ != 0) clock_.Cancel(fake_wake_);
  close(epoll_);
  close(wake_);
}

void Loop::Stop() {
  if (stop_.exchange(true)) {
    if (task_.Joinable() && !InLoop()) task_.Join();
    return;
  }
  Wake();
  if (task_.Joinable() && !InLoop()) task_.Join();
}

Loop* Loop::Current() { return current; }

void Loop::Wake() {
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

Error Loop::Watch(int fd, uint32_t events, Watcher* watcher, uint64_t* id) {
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = uint32_t(slots_.size());
    slots_.push_back({});
  }
  Slot& s = slots_[index];
  s.watcher = watcher;
  const uint64_t key = uint64_t(s.generation) << 32 | index;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int e = errno;
    s.watcher = nullptr;
    s.generation++;
    free_.push_back(index);
    return exceptions::Cause(exceptions::Errno(e), "epoll_ctl add");
  }
  watched_++;
  *id = key;
  return {};
}

Error Loop::Modify(uint64_t id, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) return exceptions::Cause(exceptions::Errno(errno), "epoll_ctl mod");
  return {};
}

void Loop::Unwatch(uint64_t id, int fd) {
  const uint32_t index = uint32_t(id);
  if (index == 0 || index >= slots_.size()) return;
  Slot& s = slots_[index];
  if (s.generation != uint32_t(id >> 32) || s.watcher == nullptr) return;
  if (fd >= 0) (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  s.watcher = nullptr;
  s.generation++;
  free_.push_back(index);
  watched_--;
}

void Loop::AtRoundEnd(RoundHook& hook) {
  if (hook.queued_) return;
  hook.queued_ = true;
  hooks_.push_back(&hook);
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(post_mu_);
    posted_.push_back(std::move(fn));
  }
  if (!wake_pending_.exchange(true)) Wake();
}

bool Loop::TryPost(std::function<void()> fn) {
  {
    std::lock_guard lock(post_mu_);
    if (ended_) return false;  // fn goes as this returns, outside the lock
    posted_.push_back(std::move(fn));
  }
  if (!wake_pending_.exchange(true)) Wake();
  return true;
}

void Loop::RunPosted() {
  wake_pending_.store(false);
  {
    std::lock_guard lock(post_mu_);
    running_posted_.swap(posted_);
  }
  for (auto& fn : running_posted_) {
    units_++;
    fn();
  }
  running_posted_.clear();
}

void Loop::RunHooks() {
  for (int pass = 0; pass < kHookPasses && !hooks_.empty(); pass++) {
    running_hooks_.swap(hooks_);
    for (RoundHook* h : running_hooks_) {
      h->queued_ = false;
      units_++;
      h->OnRoundEnd();
    }
    running_hooks_.clear();
  }
}

namespace {
// The averages' weight of a new round, and the longest gap counted (a long
// idle then takes a few busy rounds to forget).
constexpr int64_t kGaugeWeight = 8;
constexpr int64_t kGapCap = 8;
}  // namespace

PaceGauge::PaceGauge(runtime::Duration pace) : pace_ns_(pace.count()), gap_ns_(pace.count()) {}

void PaceGauge::Round(size_t ready, runtime::Duration gap) {
  const int64_t r = int64_t(std::min<size_t>(ready, kEvents)) << 8;
  const int64_t g = std::clamp<int64_t>(gap.count(), 0, kGapCap * pace_ns_);
  ready_ += (r - ready_) / kGaugeWeight;
  gap_ns_ += (g - gap_ns_) / kGaugeWeight;
}

bool PaceGauge::Pays() const {
  // ready_ / 256 descriptors a gap_ns_: at least one a pace.
  return ready_ * pace_ns_ >= gap_ns_ * 256;
}

int Loop::TimeoutMs(runtime::MonoTime now) {
  if (!hooks_.empty() || wake_pending_.load()) return 0;
  auto next = wheel_.NextWake();
  if (!next) return -1;
  if (!system_clock_) {
    // A wake that fell due may have been taken by a round that read the
    // clock before it: due now means no sleep.
    if (*next <= clock_.Now()) return 0;
    ScheduleFakeWake(*next);
    return -1;
  }
  const runtime::Duration left = *next - now;
  if (left <= runtime::Duration::zero()) return 0;
  return int((left + std::chrono::milliseconds(1) - runtime::Duration(1)) / std::chrono::milliseconds(1));
}

void Loop::ScheduleFakeWake(runtime::MonoTime at) {
  if (fake_wake_ != 0 && fake_wake_at_ == at) return;
  if (fake_wake_ != 0) clock_.Cancel(fake_wake_);
  fake_wake_at_ = at;
  std::weak_ptr<std::atomic<Loop*>> alive = alive_;
  fake_wake_ = clock_.Schedule(at, [alive] {
    auto a = alive.lock();
    if (!a) return;
    if (Loop* l = a->load()) l->Wake();
  });
}

void Loop::Round(int timeout_ms) {
  const runtime::MonoTime started = now_;
  std::array<epoll_event, kEvents> events;
  int n = epoll_wait(epoll_, events.data(), kEvents, timeout_ms);
  now_ = clock_.Now();
  busy_ = n > 0;
  if (pacing_) gauge_.Round(size_t(std::max(n, 0)), now_ - started);
  bool woken = false;
  for (int i = 0; i < n; i++) {
    const uint64_t key = events[size_t(i)].data.u64;
    const uint32_t index = uint32_t(key);
    if (index == 0) {
      woken = true;
      continue;
    }
    if (index >= slots_.size()) continue;
    const Slot& s = slots_[index];
    // Unwatched earlier in this round: its slot's generation moved on.
    if (s.generation != uint32_t(key >> 32) || s.watcher == nullptr) continue;
    units_++;
    s.watcher->OnEvents(events[size_t(i)].events);
  }
  if (woken) {
    uint64_t count;
    (void)!read(wake_, &count, sizeof count);
  }
  if (wake_pending_.load()) RunPosted();
  (void)wheel_.Expire(now_);
  RunHooks();
}

void Loop::Run() {
  current = this;
  tid_.store(long(syscall(SYS_gettid)));
  if (cpu_ >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  // Paced sleeps end when asked, not up to the default slack later.
  if (pacing_) (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  while (!stop_.load(std::memory_order_relaxed)) {
    // One clock read for the pace and the timeout; the sleep's end is taken
    // as its due time (its slack is a microsecond, the timers' a slot).
    runtime::MonoTime wait_from = clock_.Now();
    if (busy_ && Paces()) {
      const runtime::Duration since = wait_from - now_;
      if (since < pace_) {
        std::this_thread::sleep_for(pace_ - since);
        wait_from = now_ + pace_;
      }
    }
    Round(TimeoutMs(wait_from));
  }
  End();
  current = nullptr;
}

void Loop::End() {
  // By index: a watcher told may unwatch others (a pump's second socket).
  for (size_t i = 1; i < slots_.size(); i++) {
    if (Watcher* w = slots_[i].watcher) w->OnLoopStop();
  }
  RunHooks();
  // What the posted functions hold is released here, where it lives; what
  // that posts meanwhile is dropped in turn.
  std::vector<std::function<void()>> dropped;
  for (;;) {
    {
      std::lock_guard lock(post_mu_);
      if (posted_.empty()) {
        ended_ = true;
        break;
      }
      dropped.swap(posted_);
    }
    dropped.clear();
    RunHooks();
  }
}

Result<std::unique_ptr<LoopGroup>> LoopGroup::Start(size_t n, std::string name, std::vector<int> cpus,
                                                    runtime::Clock* clock, runtime::Duration pace) {
  std::unique_ptr<LoopGroup> g(new LoopGroup());
  for (size_t i = 0; i < std::max<size_t>(n, 1); i++) {
    LoopOptions o;
    o.name = name + "-" + std::to_string(i);
    o.cpu = i < cpus.size() ? cpus[i] : -1;
    o.clock = clock;
    o.pace = pace;
    auto loop = Loop::Start(std::move(o));
    if (!loop.Ok()) return loop.Err();
    (*loop)->index_ = i;
    g->loops_.push_back(std::move(loop).Value());
  }
  return g;
}

Loop* LoopGroup::Here() {
  Loop* here = Loop::Current();
  for (auto& l : loops_) {
    if (l.get() == here) return here;
  }
  return nullptr;
}

void LoopGroup::Stop() {
  for (auto& l : loops_) l->Stop();
}

unsigned UsableCores() {
  // A process pinned to fewer cores than the host has (taskset, a cgroup's
  // cpuset) gains nothing from more threads than it may run on.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n <= 0 ? 1 : unsigned(n);
}

LoopGroup* DataLoops() {
  static std::mutex mu;
  static LoopGroup* loops = nullptr;
  std::lock_guard lock(mu);
  if (loops != nullptr) return loops;
  auto g = LoopGroup::Start(UsableCores(), "data-loop", {}, nullptr, kDataLoopPace);
  if (!g.Ok()) return nullptr;  // tried again by the next caller
  loops = g->release();
  return loops;
}

namespace {
const runtime::ContextKey<Loop*> kLoopKey{};
}  // namespace

runtime::Context WithLoop(const runtime::Context& ctx, Loop* loop) { return runtime::WithValue(ctx, kLoopKey, loop); }

Loop* LoopOf(const runtime::Context& ctx) {
  Loop* const* l = ctx.Get(kLoopKey);
  return l ? *l : nullptr;
}

}  // namespace velkor::common::ioloop
