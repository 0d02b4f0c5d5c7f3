#!/usr/bin/env bash
# Merges what runs grew back into the corpus kept in the tree: for each
# target, libFuzzer's -merge=1 keeps, smallest first, the inputs of
# fuzz/corpus/<target>/, build-fuzz/corpus/<target>/ (short runs),
# build-fuzz/long/<target>/ (fuzz/long-run.sh) and any further
# directories given as <target>=<directory> that add coverage, and the
# result replaces fuzz/corpus/<target>/. The seeds, made afresh by every
# run, are left out. Commit the corpus after.
#   bash fuzz/merge.sh [<target>=<directory>...]
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/build-fuzz"
[ -x "$out/fuzz_convert" ] || bash fuzz/build.sh
source fuzz/targets.sh
for t in $fuzz_targets; do
  sources=()
  for d in "$PWD/fuzz/corpus/$t" "$out/corpus/$t" "$out/long/$t"; do
    [ -d "$d" ] && sources+=("$d")
  done
  for extra in "$@"; do
    case "$extra" in
      "$t="*) sources+=("$(cd "${extra#*=}" && pwd)") ;;
    esac
  done
  [ "${#sources[@]}" -gt 0 ] || continue
  merged="$out/merged/$t"
  rm -rf "$merged"
  mkdir -p "$merged"
  run_target "$out" "$t" -merge=1 -timeout=5 -rss_limit_mb=2048 -- "$merged" "${sources[@]}" > "$out/$t.merge.log" 2>&1
  before=0
  [ -d "fuzz/corpus/$t" ] && before=$(ls "fuzz/corpus/$t" | wc -l)
  rm -rf "$PWD/fuzz/corpus/$t"
  mkdir -p "$PWD/fuzz/corpus"
  mv "$merged" "$PWD/fuzz/corpus/$t"
  printf '%-18s %s inputs before, %s after (%s); %s\n' "$t" "$before" "$(ls "$PWD/fuzz/corpus/$t" | wc -l)" \
    "$(du -sh "$PWD/fuzz/corpus/$t" | cut -f1)" "$(grep -o 'MERGE-OUTER: [0-9]* new files.*' "$out/$t.merge.log" | tail -1)"
done
