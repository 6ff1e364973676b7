#!/usr/bin/env bash
# Configures and builds everything into build/ (or $KV_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${KV_BUILD_DIR:-build}
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$dir" -j "$(nproc)"
