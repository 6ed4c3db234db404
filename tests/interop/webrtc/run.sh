#!/usr/bin/env bash
# Usage: run.sh <p2p_test_peer binary> <work directory> [throughput]
# Installs the pinned WebRTC package into the work directory (once; `npm ci` from the committed
# lock, outside any namespace), then runs peer.mjs there in a user and network namespace of its
# own whose only link is loopback: the two peers see 127.0.0.1 alone, so wrtc's candidates and
# the source of every check it sends are 127.0.0.1 and no packet leaves the machine.
# Exit 77 (skipped) only when the npm registry cannot be reached or unshare is not permitted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../npm_pinned.sh
source "$here/../npm_pinned.sh"
peer=$(realpath "$1")  # the script works from the work directory
work=$2
shift 2
wrtc_version=0.10.0

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/peer.mjs" "$work/"
cd "$work"

install_pinned @roamhq/wrtc "$wrtc_version"

if ! refused=$(unshare --user --map-root-user --net true 2>&1); then
  echo "SKIP: unshare not permitted: ${refused:-unshare failed}"
  exit 77
fi

exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec node peer.mjs "$0" "$@"' "$peer" "$@"
