#!/usr/bin/env bash
# Builds the libFuzzer targets and fuzzes each one for SECONDS (default 30), several at a
# time. Each starts from the committed corpus in tests/fuzz/corpus/ and from what earlier
# runs found in build/fuzz/corpus/. Any finding fails the run; the input that shows it is
# left in build/fuzz/findings/TARGET/.
#   ./scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
# The unit tests under the sanitizers, and every committed input, seeds and regressions alike.
ctest --preset fuzz

targets=()
for source in tests/fuzz/*_fuzz.cc; do
  name=$(basename "$source" _fuzz.cc)
  targets+=("$name")
done

fuzz_one() {
  local name=$1
  local grown=build/fuzz/corpus/$name findings=build/fuzz/findings/$name
  mkdir -p "$grown" "$findings"
  if build/fuzz/tests/fuzz/fuzz_"$name" "$grown" "tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: passed, $(grep -a -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "build/fuzz/$name.log" | grep -o '[0-9]*$') runs in ${seconds}s"
  else
    echo "fuzz $name: FAILED, input and log in $findings/ and build/fuzz/$name.log"
    grep -E -A25 'ERROR|property violated|deadly signal' "build/fuzz/$name.log" | head -60
    return 1
  fi
}

# As many targets at once as there are cores; each still gets its full time.
parallel=$(nproc)
failed=0
running=0
for name in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if ((failed)); then
  echo "fuzzing found a fault"
  exit 1
fi
echo "${#targets[@]} passed, 0 failed"
