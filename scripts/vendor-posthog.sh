#!/usr/bin/env bash
# Refreshes ui/shared/vendor/posthog/ from the pinned posthog-js package (package-lock.json).
# Only the loader build, its two extensions and the licence are shipped; each must match the
# digest recorded here, so a changed or tampered package never reaches the embedded assets.
set -euo pipefail
cd "$(dirname "$0")/.."

npm ci --no-audit --no-fund --ignore-scripts

src=node_modules/posthog-js
dest=ui/shared/vendor/posthog
version=$(node -p 'require("./node_modules/posthog-js/package.json").version')
[ "$version" = "1.438.21" ] || { echo "posthog-js is $version, expected 1.438.21" >&2; exit 1; }

declare -A want=(
  [dist/array.no-external.js]=c4e06c020c3e6ac6e1166550a435aa9815ab932e2177476fc66157b32b51e032
  [dist/lazy-recorder.js]=17c458c272027027c535b757fe59b0c3cc3f73112d55cca0d01c5cb61e1bcf2d
  [dist/dead-clicks-autocapture.js]=02478cc1d6a4e711157158e4c6da6b900d78d69f87587b59acfbdb7e9b93e20c
  [LICENSE]=d3fb92ac01f0bef4078f89aac9f20f76da3383ad45becf6204abdf5495f43f8f
)

for f in "${!want[@]}"; do
  got=$(sha256sum "$src/$f" | cut -d' ' -f1)
  if [ "$got" != "${want[$f]}" ]; then
    echo "SHA-256 mismatch for $src/$f: $got" >&2
    exit 1
  fi
done

mkdir -p "$dest"
for f in "${!want[@]}"; do
  cp "$src/$f" "$dest/$(basename "$f")"
done
echo "posthog-js $version copied to $dest"
