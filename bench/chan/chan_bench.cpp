// Channel hand-off between two tasks, against a plain mutex + condition
// variable queue of the same capacity.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/bench.h"
#include "runtime/chan.h"

namespace {

// Moves 100,000 ints from a producer thread to the benchmark thread, once through Chan and once
// through PlainQueue, both with room for 64. Each iteration builds a new queue and thread, so
// their set-up is in the measured time, spread over all the items. The summary divides the time of
// an iteration by kItems and compares the two.
constexpr int kItems = 100000;

class PlainQueue {
 public:
  explicit PlainQueue(size_t cap) : cap_(cap) {}
  void Send(int v) {
    std::unique_lock lock(mu_);
    // The predicate is checked again after each wake-up, so a spurious one cannot push the queue
    // past cap_. One notify per item is enough here, as there is one sender and one receiver.
    not_full_.wait(lock, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  int Recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_;
};

void BM_Chan(benchmark::State& state) {
  for (auto _ : state) {
    velkor::runtime::Chan<int> ch(64);
    std::thread producer([&] {
      for (int i = 0; i < kItems; i++) ch.Send(i);
    });
    long sum = 0;
    // The result is dereferenced unchecked: the producer sends exactly kItems values and nothing
    // closes the channel.
    for (int i = 0; i < kItems; i++) sum += *ch.Recv();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Chan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainQueue(benchmark::State& state) {
  for (auto _ : state) {
    PlainQueue q(64);
    std::thread producer([&] {
      for (int i = 0; i < kItems; i++) q.Send(i);
    });
    long sum = 0;
    for (int i = 0; i < kItems; i++) sum += q.Recv();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_PlainQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

const int summary = [] {
  velkor::bench::SetSummary([] {
    // An iteration of 5 ms, for example, gives 50 ns per item.
    double ours = velkor::bench::NsPerOp("BM_Chan") / kItems;
    double peer = velkor::bench::NsPerOp("BM_PlainQueue") / kItems;
    velkor::bench::Report("chan_ns_per_item", ours);
    velkor::bench::Report("plain_queue_ns_per_item", peer);
    velkor::bench::Report("ratio", peer / ours);
  });
  return 0;
}();

}  // namespace
