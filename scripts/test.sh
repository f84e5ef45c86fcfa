#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: one ASan+UBSan build
# runs them all, then a ThreadSanitizer build runs the packages declared
# CONCURRENT (velkor_package in cmake/velkor.cmake). Tests that use network
# namespaces need root. Benchmarks have their own release build (bench/run).
#
# VELKOR_JOBS sets the build parallelism (default: nproc) and ctest runs as
# many tests at once, the ASan stage one more: its tests mostly wait on timers
# and peers, and the extra one keeps both cores of a two-core machine busy
# (VELKOR_TEST_JOBS sets both: twice as many tests as cores made the
# timing-bound namespace tests flaky, and under ThreadSanitizer they are
# slower still). VELKOR_TEST_CPUS (a taskset list, e.g. 0,1) runs the test
# stages on those CPUs only, counted the same way:
# scripts/cold-figures.sh measures the two-core test figures that way.
#
# --repeat N builds once and runs both test stages N times, then prints each
# test that failed at least once with how often, so flakiness is measured with
# one command; it fails when any test failed. --build-only stops after the
# builds (scripts/cold-figures.sh --warm fills the compiler cache with it).
set -euo pipefail
cd "$(dirname "$0")/.."
repeat=1
build_only=
args=("$@")  # for the run at the fixed path below
while [ $# -gt 0 ]; do
  case $1 in
    --repeat) repeat=${2:?--repeat needs a count}; shift 2 ;;
    --repeat=*) repeat=${1#--repeat=}; shift ;;
    --build-only) build_only=1; shift ;;
    *) echo "usage: scripts/test.sh [--repeat N] [--build-only]" >&2; exit 2 ;;
  esac
done
case $repeat in '' | *[!0-9]* | 0) echo "--repeat needs a positive count" >&2; exit 2 ;; esac
# Every checkout builds at one path, $VELKOR_BUILD_PATH (default
# /tmp/velkor-checkout, bind-mounted in a mount namespace of the command's
# own), so the compiler cache serves a clone in another folder (as CI's is):
# the precompiled headers record their files' absolute paths and clang
# refuses one made elsewhere, and test binaries are given paths of the
# checkout. Without root or unshare the command runs where it is, and the
# cache serves only that folder.
fixed=${VELKOR_BUILD_PATH:-/tmp/velkor-checkout}
if [ "$PWD" != "$fixed" ] && [ -z "${VELKOR_AT_BUILD_PATH:-}" ] && [ "$(id -u)" = 0 ] &&
  command -v unshare >/dev/null && mkdir -p "$fixed" &&
  unshare -m --propagation private mount --bind "$PWD" "$fixed" 2>/dev/null; then
  export VELKOR_AT_BUILD_PATH=1
  exec unshare -m --propagation private bash -c \
    'mount --bind "$0" "$1" && cd "$1" && exec scripts/test.sh "${@:2}"' "$PWD" "$fixed" "${args[@]}"
fi
jobs=${VELKOR_JOBS:-$(nproc)}
pin=()
if [ -n "${VELKOR_TEST_CPUS:-}" ]; then
  pin=(taskset -c "$VELKOR_TEST_CPUS")
  test_jobs=${VELKOR_TEST_JOBS:-$("${pin[@]}" nproc)}
else
  test_jobs=${VELKOR_TEST_JOBS:-$jobs}
fi
asan_test_jobs=${VELKOR_TEST_JOBS:-$((test_jobs + 1))}
# Share the compiler cache between clones in different folders.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# A sanitizer report that shows up once in a while is only worth its stack.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp}

# Test builds: optimised enough for the tests' loops, line tables only (enough
# for sanitizer stack traces); full -O2 -g roughly doubles the compile time.
# The test sources themselves compile at -O0 (VELKOR_TEST_OPTIMIZE in
# cmake/velkor.cmake): a quarter of their -O1 time under the sanitizers.
flags="-O1 -g1 -DNDEBUG"
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags")
# Merged units always, so a clash shows in every run, cached or cold; the
# shared test header always too (see cmake/velkor.cmake).
common+=(-DVELKOR_UNITY=ON -DVELKOR_PCH=ON)
# Each stage prints its wall time and the CPU time (user+sys) its commands
# used; the CPU figure holds up on a busy machine.
times_file=$(mktemp)
failures=$(mktemp)
trap 'rm -f "$times_file" "$failures"' EXIT
cpu_ms() {
  # Children's user and sys times from the shell's own `times` (a subshell
  # would see none), in milliseconds.
  times >"$times_file"
  cpu=$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); total += t[1] * 60000 + t[2] * 1000 }
    printf "%d", total }' "$times_file")
}
start=$(date +%s)
cpu_ms
start_cpu=$cpu
stage_start=$start
stage_cpu=$start_cpu
stage() {
  local now
  now=$(date +%s)
  cpu_ms
  if [ -n "${stage_name:-}" ]; then
    echo "== $stage_name: $((now - stage_start)) s wall, $(((cpu - stage_cpu) / 1000)) s CPU"
  fi
  stage_name=$1
  stage_start=$now
  stage_cpu=$cpu
  if [ -n "$stage_name" ]; then echo "== $stage_name"; fi
}

stage "setup"
scripts/setup.sh

stage "asan build"
# The sanitizer builds use clang 16 (setup installs it): it compiles them in
# about half GCC's CPU time here, and its UBSan also checks calls through
# function pointers of another type and virtual calls on objects of the wrong
# dynamic type. VELKOR_GCC=1 builds them with GCC 12 instead. Older clangs
# refuse lambdas that capture structured bindings; without llvm-symbolizer-16
# its sanitizers print stack traces without names.
if [ "${VELKOR_GCC:-}" = 1 ]; then
  cc=gcc cxx=g++
else
  cc=clang-16 cxx=clang++-16
fi
common+=(-DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx)
# A build directory made with the other compiler starts afresh: CMake would
# drop its cache on the change and, with it, the settings given here.
for dir in build-asan build-tsan; do
  if [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?$cxx\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
done
cmake -S . -B build-asan "${common[@]}" -DVELKOR_SANITIZE=asan >/dev/null
cmake --build build-asan -j"$jobs"

if [ -n "$build_only" ]; then
  stage "tsan build"
  cmake -S . -B build-tsan "${common[@]}" -DVELKOR_SANITIZE=tsan >/dev/null
  cmake --build build-tsan -j"$jobs" --target velkor_tsan_tests
  repeat=0
fi

# One test stage: ctest in build dir $1 with the rest as its arguments. A
# single run stops the command at the first failing stage; repeated runs
# count each failed test (ctest's LastTestsFailed.log, "N:name" lines) and go on.
run_tests() {
  local dir=$1; shift
  local failed_log=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed_log"
  if [ "$repeat" = 1 ]; then
    "${pin[@]}" ctest --test-dir "$dir" --output-on-failure "$@"
    return
  fi
  "${pin[@]}" ctest --test-dir "$dir" --output-on-failure "$@" || true
  if [ -f "$failed_log" ]; then
    sed "s/^[0-9]*:/${dir#build-} /" "$failed_log" >>"$failures"
  fi
}

# The ThreadSanitizer build runs beside the first ASan test stage at the
# lowest CPU and disk priority: those tests spend much of their time waiting on
# timers and peers, and the build takes the CPU they leave idle.
tsan_build_pid=
tsan_build_log=build-tsan/velkor-build.log
trap 'if [ -n "$tsan_build_pid" ]; then kill -- -"$tsan_build_pid" 2>/dev/null || true; fi; rm -f "$times_file" "$failures"' EXIT
if [ "$repeat" -gt 0 ]; then
  cmake -S . -B build-tsan "${common[@]}" -DVELKOR_SANITIZE=tsan >/dev/null
  low=(nice -n 19)
  if command -v ionice >/dev/null; then low+=(ionice -c 3); fi
  set -m
  (
    began=$(date +%s)
    times_file=$tsan_build_log.times
    rc=0
    "${low[@]}" cmake --build build-tsan -j"$jobs" --target velkor_tsan_tests >"$tsan_build_log" 2>&1 || rc=$?
    cpu_ms
    echo "== tsan build (beside the asan tests): $(($(date +%s) - began)) s wall, $((cpu / 1000)) s CPU" >>"$tsan_build_log"
    rm -f "$times_file"
    exit "$rc"
  ) &
  tsan_build_pid=$!
  set +m
fi

run=1
while [ "$run" -le "$repeat" ]; do
  if [ "$repeat" != 1 ]; then echo "== run $run of $repeat"; fi
  stage "asan tests"
  run_tests build-asan -j"$asan_test_jobs"

  if [ "$run" = 1 ]; then
    stage "tsan build"
    rc=0
    wait "$tsan_build_pid" || rc=$?
    tsan_build_pid=
    if [ "$rc" != 0 ]; then
      cat "$tsan_build_log"
      exit "$rc"
    fi
    tail -n 1 "$tsan_build_log"
  fi

  stage "tsan tests"
  run_tests build-tsan -j"$test_jobs" -L tsan
  run=$((run + 1))
done

stage ""
cpu_ms
echo "== total: $(($(date +%s) - start)) s wall, $(((cpu - start_cpu) / 1000)) s CPU"
if [ "$repeat" -gt 1 ]; then
  if [ -s "$failures" ]; then
    echo "== tests that failed (stage test: runs failed of $repeat)"
    sort "$failures" | uniq -c | sort -rn | awk -v n="$repeat" '{ printf "%s %s: %d of %d\n", $2, $3, $1, n }'
    exit 1
  fi
  echo "== every test passed in all $repeat runs"
fi
