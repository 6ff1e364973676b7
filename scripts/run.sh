#!/usr/bin/env bash
# Sets up, builds and starts Kalvora.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${KV_BUILD_DIR:-build}/app/Kalvora" "$@"
