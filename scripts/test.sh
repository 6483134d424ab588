#!/usr/bin/env bash
# Builds everything and runs every test: the portable code natively, under valgrind and (built
# by clang) under AddressSanitizer and UBSan, the Windows programs under Wine, and each fuzz
# target for up to 30 seconds. Each step says how long the run has taken so far.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

begin=$SECONDS
step() {
  echo "=== $1 (at $((SECONDS - begin)) s)"
}

# The three build trees build at once, each with a share of the CPUs and at least two jobs, and
# each goes on to its tests as soon as it is built: one tree alone leaves CPUs idle while it
# configures and links, the Windows tests mostly wait for Wine, and the fuzzers run for a fixed
# time. The Windows tree, whose tests take longest, gets half of the CPUs; the other two end
# well before it even with a quarter and a third. On a machine busy with other work, more jobs
# also get more of it.
cpus=$(nproc)
jobs_for() {
  local jobs=$((cpus / $1 + 1))
  ((jobs >= 2)) || jobs=2
  echo "$jobs"
}

build() {
  local jobs
  jobs=$(jobs_for "$2")
  step "$1: building, $jobs jobs (log in build/$1-build.log)"
  if ! (cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs") >"build/$1-build.log" 2>&1; then
    step "$1: building failed; the end of build/$1-build.log:"
    tail -40 "build/$1-build.log"
    return 1
  fi
}

native() {
  build native 4
  step "native: tests"
  ctest --preset native
  # Each executable in shards, so that the largest one does not leave the other CPUs idle under
  # valgrind; one shard each where CPUs are few, since every shard starts valgrind again.
  local shards=$((cpus / 4))
  ((shards >= 1)) || shards=1
  step "valgrind: the native unit tests, $shards shards each"
  ctest --preset native --show-only=json-v1 |
    python3 -c 'import json, sys
# Plain test executables only: a test with arguments is no unit test binary. One line a shard:
# its index, the number of shards, the executable (whose path may hold blanks).
tests = json.load(sys.stdin)["tests"]
shards = int(sys.argv[1])
commands = [t.get("command", []) for t in tests]
print("\n".join("%d %d %s" % (i, shards, c[0]) for c in commands if len(c) == 1
                for i in range(shards)))' "$shards" |
    xargs -d '\n' -n 1 -P "$cpus" sh -c 'index=${0%% *} rest=${0#* }
      GTEST_SHARD_INDEX=$index GTEST_TOTAL_SHARDS=${rest%% *} \
        exec valgrind -q --error-exitcode=1 --leak-check=full "${rest#* }" --gtest_brief=1'
  step "valgrind: passed"
}

# The clang tree: its ctest (in fuzz.sh) runs the unit tests under the sanitizers and replays the
# fuzz targets' corpora; then the fuzzers get one round of 30 s on every CPU: 30 s each where the
# CPUs run them all at once, less on a smaller machine (at least 5 s), where the run is a smoke
# test of the committed corpus grown a little. Longer runs: ./scripts/fuzz.sh SECONDS.
fuzzing() {
  build fuzz 3
  local targets seconds
  targets=$(find tests/fuzz -name '*_fuzz.cc' | wc -l)
  seconds=$((30 * cpus / targets))
  ((seconds <= 30)) || seconds=30
  ((seconds >= 5)) || seconds=5
  step "fuzz: $seconds s each target"
  ./scripts/fuzz.sh "$seconds"
}

mkdir -p build
others=(native fuzzing)
pids=()
for chain in "${others[@]}"; do
  (set -euo pipefail; "$chain") >"build/$chain.log" 2>&1 &
  pids+=($!)
done

status=0
build windows 2 || status=1
if ((status == 0)); then
  step "windows: tests"
  ctest --preset windows || status=1
fi
for i in "${!others[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "build/${others[$i]}.log"
done
if ((status != 0)); then
  step "FAILED"
  exit 1
fi
step "all passed"
