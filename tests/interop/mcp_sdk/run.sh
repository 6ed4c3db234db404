#!/usr/bin/env bash
# Usage: run.sh <tavrel-zizaru binary> <work directory> [client script, default client.mjs]
# Installs the pinned MCP SDK client into the work directory (once; `npm ci` from the committed
# lock), then runs client.mjs there against the binary's mcp-server. ES modules resolve packages
# from their own folder, so the client runs beside its node_modules. Exit 77 (skipped) only when
# the npm registry cannot be reached.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../npm_pinned.sh
source "$here/../npm_pinned.sh"
binary=$1
work=$2
script=${3:-client.mjs}
sdk_version=1.32.2

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/$script" "$work/"
cd "$work"

install_pinned @modelcontextprotocol/sdk "$sdk_version"

exec node "$script" "$binary"
