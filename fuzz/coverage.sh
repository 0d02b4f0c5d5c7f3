#!/usr/bin/env bash
# Line coverage of src/ reached by the corpus: every target built with
# clang's source-based coverage (build-fuzz-coverage/), run once over its
# corpus in the tree and the seeds, and the profiles merged into one report
# of the modules (llvm-cov-14, as clang 14 builds). Then the same with the
# seeds alone, to see what the corpus adds.
#   bash fuzz/coverage.sh            summary of each file of src/, and the total
#   bash fuzz/coverage.sh --seeds    the same from the seeds alone
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/build-fuzz-coverage"
seeds_only=false
[ "${1:-}" = "--seeds" ] && seeds_only=true
GORV_FUZZ_BUILD="$out" bash fuzz/build.sh -fprofile-instr-generate -fcoverage-mapping
source fuzz/targets.sh
make_seeds "$out"
rm -rf "$out/profiles"
mkdir -p "$out/profiles"
objects=()
for t in $fuzz_targets; do
  corpora=("$out/seeds/$(seeds_of "$t")")
  if ! $seeds_only && [ -d "fuzz/corpus/$t" ]; then corpora+=("$PWD/fuzz/corpus/$t"); fi
  LLVM_PROFILE_FILE="$out/profiles/$t.profraw" run_target "$out" "$t" -runs=0 -timeout=30 -rss_limit_mb=4096 \
    -- "${corpora[@]}" > "$out/$t.coverage.log" 2>&1
  objects+=(-object "$out/$t")
done
llvm-profdata-14 merge -sparse "$out"/profiles/*.profraw -o "$out/profiles/all.profdata"
llvm-cov-14 report -instr-profile="$out/profiles/all.profdata" "${objects[@]:1}" $(ls src/*.cpp | grep -v '/main_')
