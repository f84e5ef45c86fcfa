// Epoch-based reclamation for structures whose readers take no lock.
//
// A reader holds a Guard while it follows pointers into the structure;
// guards nest, so a callback run under a guard may take another. A writer
// unlinks a block and hands it to Retire; the block is freed only once every
// guard that was held when it was unlinked has ended. Retire never waits.
//
// One process-wide domain: a list of per-thread records (reused when their
// thread ends) and a global epoch. Freeing runs on the retiring thread,
// outside every lock, since a freed value may itself retire blocks.
#pragma once

#include <cstddef>

namespace velkor::compatible::epoch {

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  void* record_;
};

// Frees `block` with `deleter` once no guard taken before this call remains.
void Retire(void* block, void (*deleter)(void*));

// Frees every retired block that no guard holds; the rest waits. Returns the
// number still waiting (tests use it to check that nothing is kept).
size_t Reclaim();

}  // namespace velkor::compatible::epoch
