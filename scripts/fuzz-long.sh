#!/usr/bin/env bash
# Long fuzz campaigns over every fuzz target, run locally.
#
#   scripts/fuzz-long.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Builds the libFuzzer targets in build-fuzz (clang), then runs each target
# for SECONDS_PER_TARGET (default 3600) at low priority, at most
# FUZZ_PARALLEL targets at a time (default 4), one process each.  Each
# target keeps its growing corpus in $FUZZ_WORK/<target>/corpus (default
# build-fuzz/campaign, outside git) and starts from it and from
# fuzz/seeds/<target>; crashes, leaks, timeouts and out-of-memory inputs land
# in $FUZZ_WORK/<target>/ as crash-*, leak-*, timeout-*, oom-*, and a run
# that stops at one is started again.  At the end it prints, per target,
# the time run, the executions, the coverage and features reached and the
# failing inputs found.
#
# A failing input belongs in fuzz/regress/<target>/ once the library is
# fixed (the normal test suite replays that directory).
set -euo pipefail
cd "$(dirname "$0")/.."

SECS="${1:-3600}"
shift || true
ALL=(fuzz_stream fuzz_restore fuzz_lzw fuzz_packbits fuzz_fax fuzz_cost fuzz_inflate)
TARGETS=("${@:-${ALL[@]}}")
[ "${#TARGETS[@]}" -gt 0 ] || TARGETS=("${ALL[@]}")
PARALLEL="${FUZZ_PARALLEL:-4}"
WORK="${FUZZ_WORK:-build-fuzz/campaign}"
BUILD="${FUZZ_BUILD:-build-fuzz}"

if [ ! -x "$BUILD/fuzz/fuzz_stream" ] || [ "${FUZZ_REBUILD:-1}" = 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DFLTIFF_BUILD_FUZZ=ON -DFLTIFF_BUILD_TESTS=OFF \
    -DFLTIFF_BUILD_HOST=OFF >/dev/null
  nice -n 10 cmake --build "$BUILD" -j"${JOBS:-4}" --target "${TARGETS[@]}"
fi

# Runs one target until its time is used up; a run that stops at a failing
# input is started again (from the corpus it has grown), so that one finding
# does not end the campaign.
run_one() {
  local t="$1" dir="$WORK/$1"
  mkdir -p "$dir/corpus"
  local dict=()
  case "$t" in fuzz_stream|fuzz_restore|fuzz_cost) dict=(-dict=fuzz/tiff.dict) ;; esac
  local start now left
  start=$(date +%s)
  while :; do
    now=$(date +%s)
    left=$((SECS - (now - start)))
    [ "$left" -gt 5 ] || break
    nice -n 10 "$BUILD/fuzz/$t" "${dict[@]}" -max_total_time="$left" -max_len=8192 -timeout=30 \
      -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$dir/" \
      "$dir/corpus" "fuzz/seeds/$t" >>"$dir/log" 2>&1 || true
  done
  echo "$(( $(date +%s) - start ))" >"$dir/seconds"
}

running=0
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

printf '\n%-15s %8s %12s %8s %8s %8s  %s\n' target seconds executions cov ft corpus failing-inputs
for t in "${TARGETS[@]}"; do
  dir="$WORK/$t"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' | awk '{s += $1} END {print s}' || true)
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  corp=$(ls "$dir/corpus" | wc -l)
  fails=$(ls "$dir" | grep -cE '^(crash|leak|timeout|oom|slow-unit)-' || true)
  printf '%-15s %8s %12s %8s %8s %8s  %s\n' "$t" "$(cat "$dir/seconds" 2>/dev/null || echo ?)" "${execs:-?}" \
    "${cov:-?}" "${ft:-?}" "$corp" "$fails"
done
