#!/usr/bin/env bash
# The desktop program signed in to a demo account, with a game carried
# through a relay (web/e2e/demo.py says what runs where): installs the
# packages, builds what it needs in build-run, then runs until Ctrl-C and
# removes what it made. With a display (DISPLAY or WAYLAND_DISPLAY) the
# program opens its window there; otherwise its front end is forwarded to
# the host's loopback for a browser. Needs root (it asks sudo for the run
# itself).
#
#   scripts/demo.sh [--port N] [--seconds N]
#     --port     the host's loopback port the front end is forwarded to (9700)
#     --seconds  end by itself after this long (0, the default: at Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/configure-run.sh
targets=(webhost velkor-relay echoresponder coordserver_py)
# The desktop program itself, for a window when a display is there (CMake
# leaves it out without these).
gtk=0
if pkg-config --exists gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1; then gtk=1; targets+=(velkor-desktop); fi
cmake --build build-run -j"${VELKOR_JOBS:-$(nproc)}" --target "${targets[@]}"
b=$PWD/build-run
run=(/usr/bin/python3 "$PWD/web/e2e/demo.py" --webhost "$b/tools/webhost/webhost"
  --coordserver "$PWD/tools/coordserver/coordserver.py" --proto-dir "$b/tools/coordserver/gen"
  --account-api "$PWD/tools/accountapi/server.py" --update-server "$PWD/tools/updateserver/updateserver.py"
  --relay "$b/src/cmd/velkor-relay" --echoresponder "$b/tools/echoresponder/echoresponder"
  --shots "$b/demo-shots")
if [ $gtk = 1 ]; then run+=(--desktop "$b/src/desktop/platform/gtk/velkor-desktop"); fi
run+=("$@")
# The display reaches the root run as it is named here (sudo keeps neither a
# relative Wayland socket's folder nor a default X authority file).
if [ "$(id -u)" -ne 0 ]; then
  exec sudo env DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-}" \
    XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}" "${run[@]}"
fi
exec "${run[@]}"
