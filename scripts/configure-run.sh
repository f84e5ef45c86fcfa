#!/usr/bin/env bash
# Configures build-run, the optimised build of the run and demo commands,
# with the test command's compiler (clang 16) and merged units, under the
# same compiler cache settings. Sourced by scripts/run.sh and scripts/demo.sh.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# A build directory made with another compiler starts afresh: CMake would
# drop its cache on the change and, with it, the settings given here.
if [ -f build-run/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?clang++-16$' build-run/CMakeCache.txt; then
  rm -rf build-run/CMakeCache.txt build-run/CMakeFiles
fi
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_BUILD_TESTS=OFF \
  -DVELKOR_UNITY=ON -DVELKOR_PCH=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
