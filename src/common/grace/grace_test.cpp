#include "common/grace/grace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>


namespace velkor::common::grace {
namespace {

std::atomic<int> g_freed{0};
void Count(void* p) {
  delete static_cast<int*>(p);
  g_freed++;
}

TEST(Grace, FreedOnceNoReaderCanHoldIt) {
  g_freed = 0;
  Retirer r;
  r.Retire(new int(1), Count);
  r.Reclaim();  // nobody inside
  EXPECT_EQ(g_freed, 1);

  std::atomic<int> stage{0};
  std::thread reader([&] {
    Section outer;
    { Section nested; }  // leaving a nested section does not end the outer one
    stage = 1;
    for (int i = 0; i < 10000 && stage.load() != 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < 10000 && stage.load() != 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  r.Retire(new int(2), Count);
  r.Reclaim();
  r.Reclaim();
  EXPECT_EQ(g_freed, 1);  // the reader is still inside
  EXPECT_EQ(r.Waiting(), 1u);
  stage = 2;
  reader.join();
  r.Reclaim();
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(r.Waiting(), 0u);
  r.Retire(new int(3), Count);
}  // the Retirer frees what is left

// Readers follow a pointer the writer keeps replacing: ASan and TSan see a
// block freed under a reader.
TEST(Grace, ReadersAgainstReplacement) {
  struct Block {
    std::atomic<int> value{7};
  };
  std::atomic<Block*> current{new Block};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200000 && !stop.load(std::memory_order_relaxed); i++) {
        Section s;
        Block* b = current.load(std::memory_order_acquire);
        EXPECT_EQ(b->value.load(std::memory_order_relaxed), 7);
      }
    });
  }
  Retirer r;
  for (int i = 0; i < 2000; i++) {
    Block* old = current.exchange(new Block, std::memory_order_acq_rel);
    r.Retire(old, [](void* p) {
      static_cast<Block*>(p)->value = 0;
      delete static_cast<Block*>(p);
    });
    r.Reclaim();
  }
  stop = true;
  for (auto& t : readers) t.join();
  r.Reclaim();
  EXPECT_EQ(r.Waiting(), 0u);
  delete current.load();
}

}  // namespace
}  // namespace velkor::common::grace
