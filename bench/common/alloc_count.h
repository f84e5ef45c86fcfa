// Heap allocation counts for benchmarks that show a path allocates nothing:
// linking velkor_bench_alloc replaces operator new for the whole program.
#pragma once

#include <cstdint>

namespace velkor::bench {

// Allocations through operator new since the start, of the whole process and
// of the calling thread.
uint64_t Allocations();
uint64_t ThreadAllocations();

// The calling thread's own allocations (a benchmark's harness) are no longer
// counted in Allocations().
void UncountedThread();

}  // namespace velkor::bench
