#!/usr/bin/env bash
# Builds the native fuzz targets (pure code only: no Windows headers) with
# clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each for a bounded time on its corpus in tests/fuzz/corpus/<target>.
# Usage: fuzz.sh [--smoke]   (--smoke: a short run of a fixed number of inputs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${BUILD_DIR:-$root/build}/fuzz
mkdir -p "$out"
TANDRELO_WITH_FUZZ=1 "$root/scripts/install-deps.sh"

# Inputs per smoke run: each log-cut input is a whole log file of 80 KB or more.
declare -A smoke_runs=([strcode]=20000 [logcut]=1000 [stubreply]=20000 [tracereader]=20000)
smoke=0
[ "${1:-}" = --smoke ] && smoke=1

# The targets and the pure sources they link are listed in tests/fuzz/CMakeLists.txt.
cmake -S "$root/tests/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  >/dev/null
cmake --build "$out"

for target in $(printf '%s\n' "${!smoke_runs[@]}" | sort); do
  mkdir -p "$out/corpus-$target"
  if [ $smoke = 1 ]; then limit=(-runs="${smoke_runs[$target]:-5000}"); else limit=(-max_total_time="${FUZZ_SECONDS:-60}"); fi
  echo "== fuzz $target ${limit[*]}"
  # New inputs go to the build tree; the repository's corpus is only read.
  "$out/$target" "${limit[@]}" -timeout=10 "$out/corpus-$target" "$root/tests/fuzz/corpus/$target" \
    2>&1 | tail -n 3
done
