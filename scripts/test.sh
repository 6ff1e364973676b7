#!/usr/bin/env bash
# Sets up, builds and runs every test under a private D-Bus and a headless display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
dir=${KV_BUILD_DIR:-build}
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
