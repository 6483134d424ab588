#!/usr/bin/env bash
# Builds everything and runs every test: the portable code natively and under AddressSanitizer
# and UBSan, then the Windows programs under Wine; then the native unit tests under valgrind and
# each fuzz target for 30 seconds. Each step says how long the run has taken so far.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

begin=$SECONDS
step() {
  echo "=== $1 (at $((SECONDS - begin)) s)"
}

jobs=$(nproc)
for preset in native native-asan windows; do
  step "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
done

step "valgrind: the native unit tests"
ctest --preset native --show-only=json-v1 |
  python3 -c 'import json, sys
# Plain test executables only: a test with arguments is no unit test binary.
tests = json.load(sys.stdin)["tests"]
print("\n".join(t["command"][0] for t in tests if len(t.get("command", [])) == 1))' |
  xargs -P "$jobs" -I{} valgrind -q --error-exitcode=1 --leak-check=full {} --gtest_brief=1

step "fuzz: 30 s each target"
./scripts/fuzz.sh 30
step "all passed"
