#!/usr/bin/env bash
# Builds the host and the stand-in application for Windows and shows the host relaying frames
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target tarnwick_nmh tarnwick_app_stub
exec python3 tools/demo.py --build build/windows
