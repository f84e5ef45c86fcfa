// Reclamation for packet paths (the traffic meter, the NAT table) without a
// fence per packet.
//
// Each thread that reads has a sequence count, odd while it is inside a
// Section. A writer hands unlinked blocks to a Retirer; at Reclaim (once a
// tick) it makes every running thread of the process pass a memory barrier
// (membarrier), snapshots the counts, and frees a batch once every thread
// that was inside at its snapshot has left that section. Where the kernel
// refuses membarrier, readers and writer fall back to full fences.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::common::grace {

struct alignas(64) Reader {
  std::atomic<uint64_t> seq{0};
};

class Section {
 public:
  Section();
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  Reader* r_;
  uint64_t s_;
  bool nested_;
};

// Used under its owner's lock.
class Retirer {
 public:
  Retirer() = default;
  // Frees everything: no reader may run by now.
  ~Retirer();
  Retirer(const Retirer&) = delete;
  Retirer& operator=(const Retirer&) = delete;

  void Retire(void* block, void (*deleter)(void*));
  // Frees the batches no reader can still hold and starts the wait for the
  // blocks retired since the last call.
  void Reclaim();
  size_t Waiting() const;

 private:
  struct Block {
    void* ptr;
    void (*deleter)(void*);
  };
  struct Batch {
    std::vector<Block> blocks;
    std::vector<Reader*> readers;
    std::vector<uint64_t> seqs;
  };
  std::vector<Block> pending_;
  std::vector<Batch> batches_;
};

}  // namespace velkor::common::grace
