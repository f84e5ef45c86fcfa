/*
 * Runs a background thread that brings the chat client in line with the last presence asked for.
 * Set stores the wish under the mutex and wakes Run, which copies it and does the connection work
 * unlocked; Arm schedules the later wake-ups for pacing and retries. Wishes are not queued: one
 * that is replaced before Run gets to it is never sent.
 */
#include "desktop/discord/presence.h"

#include "desktop/discord/conn.h"

namespace velkor::desktop::discord {

// Shared with the timer callbacks, which may outlive the task.
struct Presence::State {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<DiscordPresence> want;
  bool started = false;
  bool wake = false;   // one pending wake-up at most
  bool fired = true;   // the timer starts expired
  bool stop = false;
  bool parked = false;
  uint64_t generation = 0;
  runtime::TimerId timer = 0;
};

Presence::Presence(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  if (!options_.clock) options_.clock = &runtime::SystemClock();
  if (options_.folder.empty()) options_.folder = SocketFolder();
}

// Sets stop before joining, so Run leaves at its next wait; a dial or send in progress is finished
// first.
Presence::~Presence() {
  runtime::TimerId timer;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    timer = state_->timer;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  if (timer) options_.clock->Cancel(timer);
}

void Presence::Set(std::optional<DiscordPresence> p) {
  if (p && p->Details.empty()) p.reset();
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    state_->want = std::move(p);
    // The flag flips under the lock, so just one caller starts the thread, even when the first
    // call is a clear.
    if (!state_->started) state_->started = start = true;
    state_->wake = true;
  }
  if (start) thread_ = std::thread([this] { Run(); });
  state_->cv.notify_all();
}

bool Presence::Settled() {
  std::lock_guard lock(state_->mu);
  return state_->parked && !state_->wake && !state_->fired;
}

void Presence::Arm(runtime::Duration d) {
  std::lock_guard lock(state_->mu);
  if (state_->timer) options_.clock->Cancel(state_->timer);
  // A callback already under way when its timer is cancelled finds a newer generation and leaves
  // without a wake-up.
  uint64_t gen = ++state_->generation;
  state_->fired = false;
  std::weak_ptr<State> weak = state_;
  state_->timer = options_.clock->Schedule(options_.clock->Now() + d, [weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->generation != gen) return;
      s->fired = true;
      s->timer = 0;
    }
    s->cv.notify_all();
  });
}

void Presence::Run() {
  std::unique_ptr<Conn> conn;
  std::optional<DiscordPresence> sent;
  bool sent_any = false;  // on this connection
  std::optional<runtime::MonoTime> last_send;
  for (;;) {
    std::optional<DiscordPresence> want;
    {
      std::unique_lock lock(state_->mu);
      state_->parked = true;
      state_->cv.wait(lock, [&] { return state_->stop || state_->wake || state_->fired; });
      state_->parked = false;
      if (state_->stop) return;
      // Cleared under the same lock that reads want, so a Set arriving later causes another pass.
      state_->wake = state_->fired = false;
      want = state_->want;
    }
    if (!conn) {
      if (!want) continue;
      auto c = Conn::Dial(options_.folder, options_.build.app_id, *options_.clock);
      if (!c.Ok()) {
        Arm(kRetry);
        continue;
      }
      conn = std::move(c.Value());
      sent_any = false;
    }
    // A new connection has been told nothing, so sent_any forces a send there even if the value
    // equals the last one sent.
    if (sent_any && sent == want) continue;
    runtime::MonoTime now = options_.clock->Now();
    // With a send 1 s ago, the timer is set for the remaining 3 s. last_send outlives the
    // connection and counts failed sends too, so reconnecting does not shorten the gap.
    if (last_send && now - *last_send < kPacing) {
      Arm(kPacing - (now - *last_send));
      continue;
    }
    last_send = now;
    if (Error err = conn->SetActivity(want ? &*want : nullptr, options_.build)) {
      conn.reset();
      Arm(kRetry);
      continue;
    }
    sent = want;
    sent_any = true;
    if (!want) conn.reset();
  }
}

Presence& ProcessPresence() {
  static Presence* p = new Presence(Presence::Options{});  // never destroyed: its task runs until exit
  return *p;
}

}  // namespace velkor::desktop::discord
