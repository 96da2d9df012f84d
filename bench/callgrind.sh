#!/usr/bin/env bash
# Counts the instructions each decoder spends on each benchmark input under
# callgrind: repeatable figures where wall-clock time is noisy.  Only the
# decode itself is counted (open, every row to the sink, close).
#
#   bench/callgrind.sh BUILD INPUTDIR [NAME...]
#   TOP=N bench/callgrind.sh ...   also lists FLTIFF's N costliest functions
#                                  (exclusive cost) for each input
#   BRANCH=1 bench/callgrind.sh ...  also simulates branch prediction and
#                                  counts mispredicted conditional branches
#                                  per kilobyte delivered (callgrind's simple
#                                  predictor: a trend, not the real CPU's)
#
# Instruction counts miss what costs time without instructions (branch
# mispredictions, load latency, cache misses): compare them between
# versions of the same code, and judge speed by the timed benchmark.
#
# BUILD is a build directory configured with -DFLTIFF_BUILD_BENCH=ON
# (Release); NAME selects inputs by the start of their file name.  The
# callgrind files stay in BUILD/bench/callgrind/ for callgrind_annotate.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD INPUTDIR [NAME...]" >&2
  exit 2
fi
build="$1"
inputs="$2"
shift 2
bench="$build/bench/fltiff_bench"
out="$build/bench/callgrind"
mkdir -p "$out"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$inputs"/*.tif; do names+=("$(basename "$f" .tif)"); done
fi

branch=()
if [ "${BRANCH:-0}" != 0 ]; then branch=(--branch-sim=yes); fi

count() {  # impl name -> "instructions bytes mispredicts"
  local impl="$1" name="$2" file="$out/$2.$1.out" log
  log="$(valgrind --tool=callgrind "${branch[@]}" --toggle-collect="bench_decode_$impl" --callgrind-out-file="$file" \
           "$bench" --impl="$impl" --repeats=1 --no-check --only="$name.tif" "$inputs" 2>&1)"
  local ir bytes bcm
  # The events line names the columns of the totals line.
  read -r ir bcm < <(awk '/^events:/ {for (i = 2; i <= NF; i++) col[$i] = i}
                         /^(summary|totals):/ {print $(col["Ir"]), (("Bcm" in col) ? $(col["Bcm"]) : "-"); exit}' "$file")
  bytes="$(printf '%s\n' "$log" | awk -v n="$name.tif" '$1 == n {for (i = 1; i < NF; i++) if ($(i + 1) == "bytes") print $i}')"
  echo "$ir $bytes $bcm"
}

if [ ${#branch[@]} -gt 0 ]; then
  printf '| input | FLTIFF Ir | libtiff Ir | FLTIFF Ir/byte | libtiff Ir/byte | ratio | FLTIFF mispredicts/KiB | libtiff mispredicts/KiB |\n'
  printf '|---|---:|---:|---:|---:|---:|---:|---:|\n'
else
  printf '| input | FLTIFF Ir | libtiff Ir | FLTIFF Ir/byte | libtiff Ir/byte | ratio |\n'
  printf '|---|---:|---:|---:|---:|---:|\n'
fi
for n in "${names[@]}"; do
  read -r fl bytes flbcm < <(count fltiff "$n")
  read -r lt ltbytes ltbcm < <(count libtiff "$n")
  if [ -z "$bytes" ] || [ "$bytes" = 0 ]; then bytes="$ltbytes"; fi
  awk -v n="$n" -v fl="$fl" -v lt="$lt" -v b="$bytes" -v fm="$flbcm" -v lm="$ltbcm" -v br="${#branch[@]}" 'BEGIN {
    if (b == "" || b == 0) { printf "| %s | %s | %s | | | |\n", n, fl, lt; exit }
    printf "| %s | %.0f | %.0f | %.2f | %.2f | %.2f |", n, fl, lt, fl / b, lt / b, fl / lt
    if (br > 0) printf " %.1f | %.1f |", fm * 1024 / b, lm * 1024 / b
    printf "\n" }'
done

if [ "${TOP:-0}" -gt 0 ]; then
  for n in "${names[@]}"; do
    printf '\n%s, FLTIFF, %s costliest functions (exclusive Ir):\n' "$n" "$TOP"
    callgrind_annotate "$out/$n.fltiff.out" 2>/dev/null |
      awk '/file:function/ {on = 1; getline; next} on && NF == 0 {exit} on' |
      head -n "$TOP" | sed -E 's/ \[[^]]*\]$//; s/\([^()]*\)$//' | cut -c1-150 || true
  done
fi
