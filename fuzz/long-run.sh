#!/usr/bin/env bash
# A long run over every target, on two cores: each grows its corpus in
# build-fuzz/long/<target>/ from the tree's corpus and the seeds, for its
# share of the time. On one core, whole conversions for 70% of it, then the
# cross-checks; on the other, the differential target for 60%, the inflate
# engine for 25%, then the Exif reader. Merge what grew back into the tree
# with fuzz/merge.sh, and measure it with fuzz/coverage.sh.
#   nohup bash fuzz/long-run.sh <seconds> > long-run.log 2>&1 &
# With GORV_FUZZ_LANES=1 the lanes run one after the other on one core
# (while the machine is wanted for other work). The run stops at the first
# finding, saved as build-fuzz/long/<target>-crash-* (and -timeout-*,
# -leak-*); a summary of each target (executions, coverage, features,
# inputs a second) is in build-fuzz/long/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?seconds}
out="$PWD/build-fuzz"
long="$out/long"
bash fuzz/build.sh
source fuzz/targets.sh
make_seeds "$out"
mkdir -p "$long"
: > "$long/summary.txt"

fuzz_long() {
  local t=$1 time=$2 status=0
  local corpora=("$long/$t" "$out/seeds/$(seeds_of "$t")")
  [ -d "fuzz/corpus/$t" ] && corpora+=("$PWD/fuzz/corpus/$t")
  mkdir -p "$long/$t"
  run_target "$out" "$t" -max_total_time="$time" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$long/$t-" -- "${corpora[@]}" > "$long/$t.log" 2>&1 || status=$?
  {
    printf '%s, %s s: ' "$t" "$time"
    grep -m1 -o 'INITED cov: [0-9]* ft: [0-9]*' "$long/$t.log" | tr '\n' ' '
    grep -o 'DONE .*' "$long/$t.log" | tail -1
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec' "$long/$t.log" | tr '\n' ' '
    echo
    [ "$status" -eq 0 ] || grep -E 'ERROR|SUMMARY|differential:|Test unit written' "$long/$t.log" | head -20
  } >> "$long/summary.txt"
  return "$status"
}

share() { echo $(( seconds * $1 / 100 > 0 ? seconds * $1 / 100 : 1 )); }
first_lane() {
  fuzz_long fuzz_convert "$(share 70)" && fuzz_long fuzz_crosscheck "$(share 30)"
}
second_lane() {
  fuzz_long fuzz_differential "$(share 60)" && fuzz_long fuzz_inflate "$(share 25)" &&
    fuzz_long fuzz_exif "$(share 15)"
}
status=0
if [ "${GORV_FUZZ_LANES:-2}" -eq 1 ]; then
  first_lane || status=$?
  [ "$status" -ne 0 ] || second_lane || status=$?
else
  first_lane &
  first=$!
  second_lane &
  second=$!
  wait "$first" || status=$?
  wait "$second" || status=$?
fi
cat "$long/summary.txt"
exit "$status"
