#!/usr/bin/env bash
# Renders the picture of the farm, docs/farm/farm.png, from docs/farm/farm.dot with Graphviz
# (Debian package graphviz; installed here with apt-get when missing and run as root).
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v dot >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "render: Graphviz is missing; install the package graphviz" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends graphviz >/dev/null
fi
dot -Tpng -Gdpi=96 farm.dot -o farm.png
echo "render: docs/farm/farm.png"
