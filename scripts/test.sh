#!/usr/bin/env bash
# Builds everything and runs every test: the portable code natively and under AddressSanitizer
# and UBSan, then the Windows programs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
for preset in native native-asan windows; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
done
