#!/usr/bin/env bash
# Renders the configuration program's windows to docs/screenshots/*.png from the settings in
# docs/screenshots/config.xml, without a display.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j 2 --target ostrapanel_screenshots
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program may rewrite nothing here, but it reads config.xml from a copy all the same.
cp docs/screenshots/config.xml "$work/config.xml"
QT_QPA_PLATFORM=offscreen "$dir/tools/ostrapanel_screenshots" "$work" docs/screenshots
