#!/usr/bin/env bash
# Usage: run.sh <tavrel-zizaru binary> <work directory> [client script, default client.mjs]
# Installs the pinned MCP SDK client into the work directory (once; `npm ci` from the committed
# lock), then runs client.mjs there against the binary's mcp-server. ES modules resolve packages
# from their own folder, so the client runs beside its node_modules. Exit 77 (skipped) only when
# the npm registry cannot be reached.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
work=$2
script=${3:-client.mjs}
sdk_version=1.32.2

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/$script" "$work/"
cd "$work"

installed=$(node -e 'try { console.log(require("./node_modules/@modelcontextprotocol/sdk/package.json").version) } catch { }')
if [ "$installed" != "$sdk_version" ]; then
  status=0
  npm ci --no-audit --no-fund >npm-ci.log 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    code=$(grep -oE 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT' npm-ci.log | head -n 1 || true)
    if [ -n "$code" ]; then
      echo "SKIP: npm registry unreachable: $code"
      exit 77
    fi
    cat npm-ci.log >&2
    exit "$status"
  fi
fi

exec node "$script" "$binary"
