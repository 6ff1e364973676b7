#!/usr/bin/env bash
# Installs every Debian package Kalvora needs to build, run and test. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev libdbusmenu-glib-dev libnotify-dev
  libcurl4-openssl-dev libunwind-dev nlohmann-json3-dev libxml2-dev libbrotli-dev libsodium-dev libfmt-dev libpng-dev
  libx11-dev libxss-dev libxrandr-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus-daemon dbus-x11 notification-daemon webkit2gtk-driver minisign openssl umockdev xdotool
  nodejs chromium
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The machine may bring its own npm; only a machine without one takes Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page-test tooling (playwright-core) and the pinned analytics library, exactly as
# package-lock.json says; installed again only when the lock file changed since.
root=$(cd "$(dirname "$0")/.." && pwd)
lock="$root/package-lock.json"
stamp="$root/node_modules/.installed-package-lock.json"
if [ -f "$lock" ] && ! cmp -s "$lock" "$stamp"; then
  (cd "$root" && npm ci --no-audit --no-fund --ignore-scripts)
  cp "$lock" "$stamp"
fi

# playwright-core refuses to start on an older Node.js; say so here rather than in every page test.
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$major" -lt 18 ]; then
  echo "install-deps: Node.js ${major} found; the page tests need Node.js 18 or later" >&2
fi
