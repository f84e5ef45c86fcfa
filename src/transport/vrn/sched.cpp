/*
 * Runs callbacks once their deadlines are reached, by two separate mechanisms. In TimedSched, Put
 * appends to a list, the Prepend task takes whole lists and passes the entries on through chTask_,
 * and the Sched worker that receives one runs it or keeps it in its own heap. TickWheel files
 * entries under mu_ into time slots that a single task empties as they end, sleeping on a ring
 * counter in between. Closing either may leave waiting callbacks unrun. The functions at the end
 * supply process-wide instances sized by the core count.
 */
#include "transport/vrn/sched.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "common/ioloop/loop.h"
#include "runtime/futex.h"
#include "runtime/timer.h"

namespace velkor::transport::vrn {

TimedSched::TimedSched(int workers, runtime::Clock& clock) : clock_(clock) {
  for (int i = 0; i < workers; i++) {
    tasks_.push_back(runtime::Task::Spawn([this] { Sched(); }, {.name = "vrn-sched"}));
  }
  tasks_.push_back(runtime::Task::Spawn([this] { Prepend(); }, {.name = "vrn-prepend"}));
}

// The task loops return only on die_, so it must fire before the tasks are dropped.
TimedSched::~TimedSched() {
  Close();
  tasks_.clear();
}

void TimedSched::Close() {
  std::call_once(dieOnce_, [this] { die_.Fire(); });
}

// The entry is listed before the note is sent, so the turn that the note wakes finds it. One note
// serves all entries listed before the swap.
void TimedSched::Put(std::function<void()> f, runtime::MonoTime deadline) {
  {
    std::lock_guard lock(prependLock_);
    prependTasks_.push_back({std::move(f), deadline});
  }
  bool signal = true;
  chPrependNotify_.TrySend(signal);
}

void TimedSched::Prepend() {
  for (;;) {
    std::optional<bool> note;
    runtime::RecvCase notified(chPrependNotify_, note);
    runtime::SignalCase died(die_);
    if (runtime::Select({&notified, &died}) == 1) return;
    {
      // The two lists alternate, so steady operation allocates nothing.
      std::lock_guard lock(prependLock_);
      std::swap(prependTasks_, drained_);
    }
    for (TimedFunc& t : drained_) {
      // Sent without prependLock_, so callers of Put do not wait while the workers are busy.
      // Waiting on die_ as well lets Close end a blocked send.
      runtime::SendCase<TimedFunc> send(chTask_, t);
      runtime::SignalCase died2(die_);
      if (runtime::Select({&send, &died2}) == 1) return;
      // Releases what the entry still holds now, not after the whole batch.
      t = TimedFunc{};
    }
    drained_.clear();
  }
}

void TimedSched::Sched() {
  // Inverted so that the std heap algorithms keep the earliest deadline at the front.
  auto later = [](const TimedFunc& a, const TimedFunc& b) { return a.ts > b.ts; };
  std::vector<TimedFunc> heap;
  auto timer = runtime::Timer::New(clock_, runtime::Duration::zero());
  bool drained = false;  // the timer's last firing was taken off its queue
  for (;;) {
    std::optional<TimedFunc> task;
    std::optional<runtime::MonoTime> fired;
    runtime::SignalCase died(die_);
    runtime::RecvCase got(chTask_, task);
    runtime::RecvCase tick(timer->C(), fired);
    switch (runtime::Select({&died, &got, &tick})) {
      case 0:
        timer->Stop();
        return;
      case 1: {
        if (!task) break;
        runtime::MonoTime now = clock_.Now();
        // Strictly later, as in the tick case below: a task due exactly now goes through the heap
        // with a zero wait.
        if (now > task->ts) {
          task->execute();
          break;
        }
        // The timer is armed for the front whenever the heap holds entries,
        // so only a new front re-arms it: most puts are a session's next
        // tick, later than what is queued already.
        const bool front = heap.empty() || task->ts < heap.front().ts;
        heap.push_back(std::move(*task));
        std::push_heap(heap.begin(), heap.end(), later);
        if (!front) break;
        // A failed Stop may leave an old tick in the channel, which would be taken for the new
        // deadline's; it is removed unless the tick case has already received it.
        if (!timer->Stop() && !drained) timer->C().TryRecv();
        timer->Reset(heap.front().ts - now);
        drained = false;
        break;
      }
      default: {
        if (!fired) break;
        drained = true;
        while (!heap.empty()) {
          if (*fired > heap.front().ts) {
            std::pop_heap(heap.begin(), heap.end(), later);
            TimedFunc due = std::move(heap.back());
            heap.pop_back();
            due.execute();
          } else {
            // The wait counts from the tick's time: a tick at 100 with the front due at 105 arms
            // 5, however long the tasks before it ran.
            timer->Reset(heap.front().ts - *fired);
            drained = false;
            break;
          }
        }
      }
    }
  }
}

TickWheel::TickWheel(runtime::Clock& clock, runtime::Duration slot)
    : clock_(clock), slot_(slot), origin_(clock.Now()), slots_(kSlots) {
  task_ = runtime::Task::Spawn([this] { Run(); }, {.name = "vrn-ticks", .stack_size = runtime::kSmallStack});
}

// The task is joined before the pending wake is cancelled, since until then it could still
// schedule another.
TickWheel::~TickWheel() {
  Close();
  if (task_.Joinable()) task_.Join();
  std::lock_guard lock(mu_);
  if (wakeId_) (void)clock_.Cancel(wakeId_);
}

void TickWheel::Close() {
  // die_ fires before the ring, so the woken task finds it set.
  std::call_once(dieOnce_, [this] {
    die_.Fire();
    bell_->Ring();
  });
}

// Ring raises rung and then reads sleeping, while Run raises sleeping and then reads rung. With
// sequentially consistent order at least one sees the other's change, so the wake call can be
// skipped when nobody sleeps without losing a ring.
void TickWheel::Bell::Ring() {
  rung.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping.load(std::memory_order_seq_cst) > 0) runtime::FutexWake(rung, 1);
}

// Counts ready and slotted entries, but not those Run has taken out and not yet called.
size_t TickWheel::Pending() {
  std::lock_guard lock(mu_);
  return count_;
}

uint64_t TickWheel::SlotOf(runtime::MonoTime t) const {
  return t <= origin_ ? 0 : static_cast<uint64_t>((t - origin_) / slot_);
}

void TickWheel::Put(std::function<void()> f, runtime::MonoTime deadline) {
  std::lock_guard lock(mu_);
  if (deadline <= clock_.Now()) {
    // Due already: the next turn of the task runs it.
    ready_.push_back({std::move(f), deadline});
    count_++;
    bell_->Ring();
    return;
  }
  PutLocked({std::move(f), deadline});
  ArmLocked();
}

// Clamps to the span the wheel covers: a passed slot becomes cursor_, one too far ahead becomes
// the last, and Run files it again when that ends. Were kSlots 256 and cursor_ 10, slot 500 would
// go to 265, index 9.
void TickWheel::PutLocked(Entry e) {
  const uint64_t s = std::min(std::max(SlotOf(e.ts), cursor_), cursor_ + kSlots - 1);
  slots_[s % kSlots].push_back(std::move(e));
  // Readers test bit i % 64 of the wrapped index, which matches s % 64 only while kSlots is a
  // multiple of 64.
  used_[(s % kSlots) / 64] |= uint64_t{1} << (s % 64);
  count_++;
}

void TickWheel::TakeDueLocked(std::vector<Entry>& out) {
  count_ -= ready_.size();
  for (auto& e : ready_) out.push_back(std::move(e));
  ready_.clear();
  // The slot in progress is left alone, as its entries may still lie ahead. With cursor_ 10 and
  // the clock in slot 13, slots 10 to 12 are taken and cursor_ becomes 13.
  const uint64_t ended = SlotOf(clock_.Now());  // slots before it are over
  if (ended <= cursor_) return;
  // After a long gap one full round visits every slot; going further would only repeat them.
  const uint64_t last = std::min(ended, cursor_ + kSlots);
  for (uint64_t s = cursor_; s < last && count_ > 0; s++) {
    const uint64_t i = s % kSlots;
    if (!(used_[i / 64] >> (i % 64) & 1)) continue;
    used_[i / 64] &= ~(uint64_t{1} << (i % 64));
    auto& slot = slots_[i];
    count_ -= slot.size();
    for (auto& e : slot) out.push_back(std::move(e));
    slot.clear();  // keeps its room for the next round
  }
  cursor_ = ended;
  if (wakeSlot_ < cursor_) wakeSlot_ = UINT64_MAX;  // that wake is spent
}

// Finds the first used slot and sets a wake for its end, so an entry may run up to about a slot
// late. An earlier or equal wake already set is kept.
void TickWheel::ArmLocked() {
  if (count_ == ready_.size()) return;
  uint64_t first = UINT64_MAX;
  for (uint64_t s = cursor_; s < cursor_ + kSlots; s++) {
    const uint64_t i = s % kSlots;
    const uint64_t word = used_[i / 64] >> (i % 64);
    if (word == 0) {
      // From index 10 this adds 53, and the loop's own step then lands on index 64, the next word.
      s += 63 - i % 64;  // the rest of this word is empty
      continue;
    }
    if (word & 1) {
      first = s;
      break;
    }
  }
  if (first == UINT64_MAX || first >= wakeSlot_) return;
  if (wakeId_) (void)clock_.Cancel(wakeId_);
  wakeId_ = 0;
  wakeSlot_ = first;
  const runtime::MonoTime at = origin_ + slot_ * static_cast<int64_t>(first + 1);
  if (at <= clock_.Now()) {
    // When Run is the caller, this moves the count past the value it read, so it looks again
    // instead of sleeping.
    bell_->Ring();
    return;
  }
  // The callback captures the bell and not the wheel, so it takes no lock and touches no entry.
  wakeId_ = clock_.Schedule(at, [bell = bell_] { bell->Ring(); });
}

void TickWheel::Run() {
  std::vector<Entry> due;
  for (;;) {
    // Read before looking, so a ring after the look ends the sleep below.
    const uint32_t seen = bell_->rung.load(std::memory_order_seq_cst);
    {
      std::lock_guard lock(mu_);
      TakeDueLocked(due);
      ArmLocked();
    }
    if (!due.empty()) {
      const runtime::MonoTime now = clock_.Now();
      for (auto& e : due) {
        if (die_.Fired()) return;
        if (e.ts > now) {
          Put(std::move(e.f), e.ts);  // beyond the wheel's span when put
          continue;
        }
        // Runs without mu_, so a callback may call Put to file its own next tick.
        e.f();
      }
      due.clear();
      continue;
    }
    if (die_.Fired()) return;
    // A ringer that missed this count sees the changed ring count instead.
    bell_->sleeping.fetch_add(1, std::memory_order_seq_cst);
    if (bell_->rung.load(std::memory_order_seq_cst) == seen && !die_.Fired()) runtime::FutexWait(bell_->rung, seen);
    bell_->sleeping.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Equal keys get the same wheel, so their callbacks run on one task and never overlap; with 4
// wheels, key 6 gets wheel 2.
TickWheel& SystemTickWheel(uint32_t key) {
  // Never destroyed: sessions may tick until the process ends.
  static std::vector<TickWheel*>* wheels = [] {
    auto* v = new std::vector<TickWheel*>();
    for (unsigned i = 0; i < std::max(1u, UsableCores()); i++) v->push_back(new TickWheel());
    return v;
  }();
  return *(*wheels)[key % wheels->size()];
}

// At least two, so that one worker can still take tasks while another is inside a long one: 1 core
// gives 2, 8 cores give 8.
int SchedWorkers(unsigned cores) { return std::max(2, static_cast<int>(cores)); }

unsigned UsableCores() { return common::ioloop::UsableCores(); }

TimedSched& SystemTimedSched() {
  // Never destroyed: sessions may tick until the process ends.
  static TimedSched* sched = new TimedSched(SchedWorkers(UsableCores()));
  return *sched;
}

}  // namespace velkor::transport::vrn
