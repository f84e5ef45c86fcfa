#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build and an
# ASan+UBSan build. Tests that use network namespaces need root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# Share the compiler cache between clones in different folders.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
for variant in release asan; do
  dir=build
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [ "$variant" = asan ]; then
    dir=build-asan
    args+=(-DVELKOR_SANITIZE=asan)
  fi
  echo "== $variant build"
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $variant tests"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
done

# ThreadSanitizer over the concurrency-heavy packages.
tsan_tests=(runtime common_task common common_buf common_batch common_cache common_fixedlru common_socket
  common_bufio common_observable service_pause common_network_multi tun_stack_tcp tun_stack_tcpadapter tun
  common_pipe common_canceler common_udpnat2 common_bufio_deadline tun_internal_winipcfg tun_monitor
  echo_tcp echo_udp tun_internal_wintun tun_netns)
echo "== tsan build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_SANITIZE=tsan >/dev/null
targets=()
for t in "${tsan_tests[@]}"; do targets+=("velkor_${t}_test"); done
cmake --build build-tsan -j"$jobs" --target "${targets[@]}"
echo "== tsan tests"
regex=$(IFS='|'; echo "^(${tsan_tests[*]})\$")
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R "$regex"
