#!/usr/bin/env bash
# bench/run frontend: the start page's first paint from the embedded files
# against a minimal Vite + React + widget-set page built in the same run
# (median of 10 cold loads each in headless Chromium, a fresh profile per
# load), the initial JavaScript's gzip size (budget 250 KB), and the time
# from "application ready" to the overview's first drawn chart. ratio: the
# minimal page's first paint over ours (goal >= 0.5). Runs in a network
# namespace of its own (root).
set -euo pipefail
dir=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=$dir/src/desktop/platform/web
[ -f "$dist/index.html" ] || { echo "bench frontend: no built front end in $dist (npm and Node 20.19+ needed)" >&2; exit 1; }
for tool in chromium chromedriver ip; do
  command -v "$tool" >/dev/null || { echo "bench frontend: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d /tmp/velkor-bench-frontend.XXXXXX)
ns=vkbf$$
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
(cd "$root/web" && node node_modules/vite/bin/vite.js build bench/minimal --outDir "$work/minimal" \
  --emptyOutDir --base ./ --logLevel error)
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" /usr/bin/python3 "$root/bench/frontend/measure.py" --dist "$dist" --minimal "$work/minimal" \
  --root "$root" --loads "${LOADS:-10}" "$@"
