#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/build.sh), makes their seeds and runs every
# target from the corpus kept in the tree, fuzz/corpus/<target>/, with the
# seeds and what earlier runs grew in build-fuzz/corpus/<target>/:
#   bash fuzz/run.sh [seconds]   (default 60; 0 runs the five side by side until stopped)
# In the given time the two cores are shared out: on one, whole conversions
# for two thirds of it, then the inflate engine; on the other, the
# differential target for half of it, the cross-checks for a third, then
# the Exif reader. Each target's log is build-fuzz/<target>.log; the line
# each prints once its corpus is loaded ("INITED cov: ...") is shown, with
# the coverage of the seeds alone beside it, so that it can be seen that the
# corpus was loaded. New inputs go to build-fuzz/corpus/<target>/ only: the
# tree's corpus changes through fuzz/merge.sh. Any input that crashes, hangs
# (over 5 s), leaks or traps (a difference, a broken check) is saved as
# build-fuzz/<target>-crash-*, -timeout-*, -leak-* and so on, and the run
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out="$PWD/build-fuzz"
bash fuzz/build.sh
source fuzz/targets.sh
make_seeds "$out"

# Starting coverage: the seeds alone, then (in the run) with the corpus.
for t in $fuzz_targets; do
  run_target "$out" "$t" -runs=0 -- "$out/seeds/$(seeds_of "$t")" > "$out/$t.seeds.log" 2>&1 || true
  printf '%-18s seeds alone: %s\n' "$t" "$(grep -m1 -o 'INITED cov: [0-9]* ft: [0-9]*' "$out/$t.seeds.log" || echo 'none')"
done

fuzz() {
  local t=$1 time=$2
  local status=0
  local corpora=("$out/corpus/$t" "$out/seeds/$(seeds_of "$t")")
  [ -d "fuzz/corpus/$t" ] && corpora+=("$PWD/fuzz/corpus/$t")
  mkdir -p "$out/corpus/$t"
  run_target "$out" "$t" -max_total_time="$time" -timeout=5 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$t-" -- "${corpora[@]}" > "$out/$t.log" 2>&1 || status=$?
  printf '%-18s with the corpus: %s; after %s s: %s\n' "$t" \
    "$(grep -m1 -o 'INITED cov: [0-9]* ft: [0-9]*' "$out/$t.log" || echo 'not loaded')" "$time" \
    "$(grep -o 'DONE .*' "$out/$t.log" | tail -1 || true)"
  if [ "$status" -ne 0 ]; then
    echo "$t: finding (build-fuzz/$t.log):"
    grep -E 'ERROR|SUMMARY|differential:|Test unit written' "$out/$t.log" | head -20
  fi
  return "$status"
}

status=0
if [ "$seconds" -eq 0 ]; then
  # Until stopped: the first target to stop (on a finding) ends the run.
  pids=()
  for t in $fuzz_targets; do
    fuzz "$t" 0 &
    pids+=($!)
  done
  trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
  wait -n "${pids[@]}" || status=$?
  exit "$status"
fi
convert_seconds=$(( seconds * 2 / 3 > 0 ? seconds * 2 / 3 : 1 ))
differential_seconds=$(( seconds / 2 > 0 ? seconds / 2 : 1 ))
crosscheck_seconds=$(( seconds / 3 > 0 ? seconds / 3 : 1 ))
rest() { echo $(( $1 > 0 ? $1 : 1 )); }
(
  lane=0
  fuzz fuzz_convert "$convert_seconds" || lane=$?
  fuzz fuzz_inflate "$(rest $(( seconds - convert_seconds )))" || lane=$?
  exit "$lane"
) &
first=$!
(
  lane=0
  fuzz fuzz_differential "$differential_seconds" || lane=$?
  fuzz fuzz_crosscheck "$crosscheck_seconds" || lane=$?
  fuzz fuzz_exif "$(rest $(( seconds - differential_seconds - crosscheck_seconds )))" || lane=$?
  exit "$lane"
) &
second=$!
wait "$first" || status=$?
wait "$second" || status=$?
exit "$status"
