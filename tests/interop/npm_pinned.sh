# Sourced by the interop runners: install_pinned <package> <version> installs the committed lock's
# packages into the current directory with `npm ci`, once (skipped when <package> is already there
# at <version>). An unreachable registry ends the test as skipped (exit 77); any other npm failure
# prints npm's log and fails it.
install_pinned() {
  local package=$1 version=$2 installed status code
  installed=$(node -e "try { console.log(require('./node_modules/$package/package.json').version) } catch { }")
  [ "$installed" = "$version" ] && return 0
  status=0
  npm ci --no-audit --no-fund >npm-ci.log 2>&1 || status=$?
  [ "$status" -eq 0 ] && return 0
  code=$(grep -oE 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT' npm-ci.log | head -n 1 || true)
  if [ -n "$code" ]; then
    echo "SKIP: npm registry unreachable: $code"
    exit 77
  fi
  cat npm-ci.log >&2
  exit "$status"
}
