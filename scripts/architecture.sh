#!/usr/bin/env bash
# Draws docs/architecture/architecture.png from the build's own targets and links (see
# scripts/architecture.py). Installs Graphviz when it is missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v dot >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends graphviz >/dev/null
fi
python3 scripts/architecture.py
