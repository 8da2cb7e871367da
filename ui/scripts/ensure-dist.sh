#!/usr/bin/env bash
# Installs the page's packages when node_modules is missing or the lock file
# changed, and builds ui/dist when a source is newer than the last build.
#   ensure-dist.sh [--deps-only]
set -euo pipefail
cd "$(dirname "$0")/.."

stamp=node_modules/.pelvarix-lock-sum
sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null || true)" != "$sum" ]; then
  npm ci --no-audit --no-fund
  echo "$sum" > "$stamp"
fi
[ "${1:-}" = "--deps-only" ] && exit 0

if [ ! -f dist/index.html ] ||
   [ -n "$(find src public index.html vite.config.ts tsconfig.json package.json package-lock.json \
           -newer dist/index.html -print -quit)" ]; then
  npm run build
fi
