// Test helpers: a sink that keeps encoded copies of what a control block
// sent, and a simulated link between two blocks.
#pragma once

#include <malloc.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "tun/stack/tcp/tcb.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own count (glibc's is not used).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define VELKOR_TEST_SANITIZER_HEAP 1
#endif

namespace velkor::tun::stack::tcp::testing {

// A sent segment, kept in wire form so the codec is part of every test.
struct Wire {
  std::vector<uint8_t> bytes;
  Segment seg;  // parsed from bytes; payload points into them
};

// Heap bytes in use by the whole process, allocator overhead included.
inline size_t HeapInUse() {
#ifdef VELKOR_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

class Capture final : public SegmentSink {
 public:
  void Send(const Segment& seg) override {
    auto w = std::make_unique<Wire>();
    w->bytes.resize(seg.WireLen());
    EncodeSegment(seg, w->bytes);
    w->seg = ParseSegment(w->bytes).Value();
    out.push_back(std::move(w));
  }
  // Takes what was sent since the last call.
  std::vector<std::unique_ptr<Wire>> Take() {
    std::vector<std::unique_ptr<Wire>> r;
    for (auto& w : out) r.push_back(std::move(w));
    out.clear();
    return r;
  }
  std::deque<std::unique_ptr<Wire>> out;
};

}  // namespace velkor::tun::stack::tcp::testing
