#!/usr/bin/env bash
# scripts/cold-figures.sh [COMMIT]: the cold cost of the test command, as a
# new machine pays it. Clones COMMIT (default HEAD; uncommitted changes are
# not measured) into a temporary folder, runs scripts/test.sh there with an
# empty compiler cache, and prints the CPU seconds (user+sys) of each stage,
# the estimated wall time on two idle cores, the cost per thousand lines of
# source and the fifteen slowest compile units. Removes its clone and cache.
#
# VELKOR_JOBS sets the build parallelism (default 2). CPU seconds are the
# figure that holds up on a busy machine; a build stage's two-core figure is
# its CPU time over two. The test stages run on two CPUs only
# (VELKOR_TEST_CPUS, default 0,1, as many tests at a time as the test command
# runs on two cores), and their two-core figure is their wall time: the tests
# mostly wait on timers and peers, so CPU time says little about them. With
# VELKOR_TEST_CPUS empty they run on every core and their figure is estimated
# as the largest of their CPU time over two, the sum of their tests' own times
# over two and their longest test. Setup counts with its wall time. Needs
# root for the namespace tests, as the test command does.
#
# --warm [COMMIT]: the warm figure, as CI pays it with a filled cache. Builds
# in one clone (scripts/test.sh --build-only), then runs the test command in a
# second clone in another folder with the same compiler cache, and prints the
# second run's cache hit rate (hits over cacheable calls) and both runs'
# stage figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
warm=
if [ "${1:-}" = --warm ]; then
  warm=1
  shift
fi
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
jobs=${VELKOR_JOBS:-2}
test_cpus=${VELKOR_TEST_CPUS-0,1}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velkor-cold.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

clone() {
  git clone -q --no-checkout "$root" "$1"
  git -C "$1" checkout -q --detach "$commit"
}
clone "$tmp/velkor"
mkdir "$tmp/ccache"
log=$tmp/test.log
status=0
if [ -n "$warm" ]; then
  echo "warm run of $(git -C "$root" log -1 --format='%h %s' "$commit" | cut -c1-72)"
  echo "VELKOR_JOBS=$jobs, tests on CPUs ${test_cpus:-(all)}; first the builds in one clone:"
  (cd "$tmp/velkor" && CCACHE_DIR=$tmp/ccache VELKOR_JOBS=$jobs scripts/test.sh --build-only) \
    >"$tmp/fill.log" 2>&1 || status=$?
  grep -E '^== ' "$tmp/fill.log" || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$tmp/fill.log"
    exit "$status"
  fi
  # The second clone in another folder: all it shares with the first is the cache.
  mv "$tmp/velkor" "$tmp/first"
  clone "$tmp/second/velkor"
  rm -rf "$tmp/first"
  CCACHE_DIR=$tmp/ccache ccache -z >/dev/null
  (cd "$tmp/second/velkor" && CCACHE_DIR=$tmp/ccache VELKOR_JOBS=$jobs VELKOR_TEST_CPUS=$test_cpus scripts/test.sh) \
    >"$log" 2>&1 || status=$?
  mv "$tmp/second/velkor" "$tmp/velkor"
  CCACHE_DIR=$tmp/ccache ccache --print-stats | awk -F'\t' '
    { v[$1] = $2 }
    END {
      hits = v["direct_cache_hit"] + v["preprocessed_cache_hit"]
      calls = hits + v["cache_miss"]
      printf "compiler cache in the second clone: %d of %d cacheable calls hit (%.1f %%)\n", hits, calls, calls ? 100 * hits / calls : 0
    }'
  echo "the test command in the second clone:"
else
  echo "cold run of $(git -C "$root" log -1 --format='%h %s' "$commit" | cut -c1-72)"
  echo "VELKOR_JOBS=$jobs, tests on CPUs ${test_cpus:-(all)}, empty compiler cache, log of the run follows the figures"
  (cd "$tmp/velkor" && CCACHE_DIR=$tmp/ccache VELKOR_JOBS=$jobs VELKOR_TEST_CPUS=$test_cpus scripts/test.sh) \
    >"$log" 2>&1 || status=$?
fi

# Lines of source: everything under src/ (tests included) and, apart, the tests.
lines=$(find "$tmp/velkor/src" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 cat | wc -l)
test_lines=$(find "$tmp/velkor/src" -type f -name '*_test.cpp' -print0 | xargs -0 cat | wc -l)

awk -v lines="$lines" -v test_lines="$test_lines" -v pinned="$test_cpus" '
  # Test stages also sum the time ctest prints for each test.
  /^== [a-z]+( [a-z]+)?$/ { current = substr($0, 4) }
  / Test +#[0-9]+: .* sec$/ {
    serial[current] += $(NF - 1)
    if ($(NF - 1) > longest[current]) longest[current] = $(NF - 1)
  }
  /^== [a-z]+( [a-z]+)?: [0-9]+ s wall, [0-9]+ s CPU$/ && !/^== total:/ {
    name = substr($0, 4); sub(/:.*/, "", name)
    wall = $(NF - 5); cpu = $(NF - 2)
    two = cpu / 2
    if (name ~ /tests$/) {
      if (pinned != "") two = wall
      else {
        if (serial[name] / 2 > two) two = serial[name] / 2
        if (longest[name] > two) two = longest[name]
      }
    }
    if (name == "setup") two = wall
    printf "%-12s %6d s CPU %6d s wall   two cores: %6d s\n", name, cpu, wall, two
    total_cpu += cpu; total_two += two
  }
  END {
    printf "%-12s %6d s CPU                 two cores: %6d s (%.1f min)\n", "total", total_cpu, total_two, total_two / 60
    printf "source: %d lines under src/ (%d of them tests)\n", lines, test_lines
    printf "per 1000 lines: %.1f s CPU, %.1f s on two cores\n", total_cpu * 1000 / lines, total_two * 1000 / lines
  }' "$log"

# Slowest units of the ASan build (wall seconds each, from the build log).
if [ -f "$tmp/velkor/build-asan/.ninja_log" ]; then
  echo "slowest compile units (asan build, seconds each):"
  awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { printf "%7.1f  %s\n", ($2 - $1) / 1000, $4 }' \
    "$tmp/velkor/build-asan/.ninja_log" | sort -rn | head -15 || true
fi
echo "---- test command output"
grep -E '^== |tests passed|tests failed|Failed|Error' "$log" || true
if [ "$status" -ne 0 ]; then
  # The clone goes; the whole log stays, for the failures' own output.
  kept="${TMPDIR:-/tmp}/velkor-cold-$(git -C "$root" rev-parse --short "$commit").log"
  cp "$log" "$kept"
  echo "the test command failed (exit $status); the whole log is $kept, its last lines:"
  tail -40 "$log"
fi
exit "$status"
