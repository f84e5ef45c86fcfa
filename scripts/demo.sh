#!/usr/bin/env bash
# The desktop program signed in to a demo account, with a game carried
# through a relay (web/e2e/demo.py says what runs where): installs the
# packages, builds what it needs in build-run, then runs until Ctrl-C and
# removes what it made. Needs root (it asks sudo for the run itself).
#
#   scripts/demo.sh [--port N] [--seconds N]
#     --port     the host's loopback port the front end is forwarded to (9700)
#     --seconds  end by itself after this long (0, the default: at Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/configure-run.sh
cmake --build build-run -j"${VELKOR_JOBS:-$(nproc)}" --target webhost velkor-relay echoresponder coordserver_py
b=$PWD/build-run
run=(/usr/bin/python3 "$PWD/web/e2e/demo.py" --webhost "$b/tools/webhost/webhost"
  --coordserver "$PWD/tools/coordserver/coordserver.py" --proto-dir "$b/tools/coordserver/gen"
  --account-api "$PWD/tools/accountapi/server.py" --update-server "$PWD/tools/updateserver/updateserver.py"
  --relay "$b/src/cmd/velkor-relay" --echoresponder "$b/tools/echoresponder/echoresponder"
  --shots "$b/demo-shots" "$@")
if [ "$(id -u)" -ne 0 ]; then exec sudo "${run[@]}"; fi
exec "${run[@]}"
