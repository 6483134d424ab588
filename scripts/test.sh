#!/usr/bin/env bash
# Builds everything and runs every test: the portable code natively and under AddressSanitizer
# and UBSan, the Windows programs under Wine, the native unit tests under valgrind and each fuzz
# target for 30 seconds. Each step says how long the run has taken so far.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

begin=$SECONDS
step() {
  echo "=== $1 (at $((SECONDS - begin)) s)"
}

# The four build trees build at once, each with a share of the CPUs and at least two jobs: one
# tree alone leaves CPUs idle while it configures and links, and on a machine that is busy with
# other work, more jobs get more of it.
cpus=$(nproc)
presets=(native native-asan windows fuzz)
share=$((cpus / ${#presets[@]} + 1))
((share >= 2)) || share=2
step "building ${presets[*]}, $share jobs each (logs in build/PRESET.log)"
mkdir -p build
builds=()
for preset in "${presets[@]}"; do
  (cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$share") \
    >"build/$preset.log" 2>&1 &
  builds+=($!)
done
failed=()
for i in "${!presets[@]}"; do
  wait "${builds[$i]}" || failed+=("${presets[$i]}")
done
for preset in "${failed[@]}"; do
  echo "=== building $preset failed; the end of build/$preset.log:"
  tail -40 "build/$preset.log"
done
((${#failed[@]} == 0)) || exit 1

for preset in native native-asan; do
  step "$preset tests"
  ctest --preset "$preset"
done

# valgrind and the fuzzers need the CPUs that the Windows tests, which mostly wait for Wine,
# leave free; they run meanwhile and report after them.
step "valgrind and fuzzing meanwhile (log in build/valgrind-fuzz.log)"
(
  set -euo pipefail
  echo "=== valgrind: the native unit tests"
  ctest --preset native --show-only=json-v1 |
    python3 -c 'import json, sys
# Plain test executables only: a test with arguments is no unit test binary.
tests = json.load(sys.stdin)["tests"]
print("\n".join(t["command"][0] for t in tests if len(t.get("command", [])) == 1))' |
    xargs -P "$cpus" -I{} valgrind -q --error-exitcode=1 --leak-check=full {} --gtest_brief=1
  echo "=== fuzz: 30 s each target"
  ./scripts/fuzz.sh 30
) >build/valgrind-fuzz.log 2>&1 &
checks=$!

step "windows tests"
windows=0
ctest --preset windows || windows=$?
step "valgrind and fuzzing"
others=0
wait "$checks" || others=$?
cat build/valgrind-fuzz.log
if ((windows != 0 || others != 0)); then
  step "FAILED"
  exit 1
fi
step "all passed"
