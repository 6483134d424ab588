#!/usr/bin/env bash
# Builds the Windows programs and runs the benchmark under Wine, pinned to two CPUs (the ratios
# change with the core count). --quick runs a tiny count, only to show that it works.
# --build-dir DIR uses another cross build tree instead of the windows preset's; --cpus A,B
# pins to those two CPUs instead of the last two, away from other work on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
build=build/windows
cpus=""
while (($#)); do
  case "$1" in
    --quick) quick=(--quick) ;;
    --build-dir) build=${2:?--build-dir needs a folder}; shift ;;
    --cpus) cpus=${2:?--cpus needs two CPUs, such as 2,3}; shift ;;
    *) echo "usage: $0 [--quick] [--build-dir DIR] [--cpus A,B]" >&2; exit 2 ;;
  esac
  shift
done

./scripts/setup.sh
if [[ $build == build/windows ]]; then
  cmake --preset windows >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
fi
cmake --build "$build" --target tarnwick_bench

# The last two CPUs that this shell may use, as taskset takes them: CPU 0 takes most interrupts,
# and other pinned work tends to sit on the first CPUs.
last_two_cpus() {
  local list cpus=() range cpu
  list=$(taskset -pc $$ | sed 's/.*: //')
  for range in ${list//,/ }; do
    for cpu in $(seq "${range%-*}" "${range#*-}"); do cpus+=("$cpu"); done
  done
  ((${#cpus[@]} > 2)) && cpus=("${cpus[@]: -2}")
  local IFS=,
  echo "${cpus[*]}"
}
[[ -n $cpus ]] || cpus=$(last_two_cpus)
pin=(taskset -c "$cpus")

# A wineserver serves a prefix from a folder named after the prefix's device and inode. One that
# already runs belongs to someone else (a test run, say): leave it running afterwards.
prefix="$build/wineprefix"
serving() {
  [[ -d $prefix ]] || return 1
  local folder pid
  folder=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
  for pid in $(pgrep -f wineserver || true); do
    [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == */"$folder" ]] && return 0
  done
  return 1
}
if serving; then
  echo "note: a wineserver already serves $prefix; it is used as it is, not pinned, and left running"
else
  "${pin[@]}" "$build/wine-server.sh" start
  trap '"$build/wine-server.sh" stop' EXIT
fi

echo "$(date), $(nproc --all) CPUs: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), pinned to CPUs $cpus"
"${pin[@]}" "$build/wine-run.sh" "$build/bin/tarnwick_bench.exe" "${quick[@]}"
