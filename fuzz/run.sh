#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan):
# whole conversions and the Exif block's reader; makes their seed files and
# runs the two side by side, one a core.
#   bash fuzz/run.sh [seconds]      (default 60; 0 runs until stopped)
# The corpora they grow stay in build-fuzz/corpus and build-fuzz/corpus-exif
# for the next run, and any input that crashes, hangs (over 5 s) or leaks is
# saved in build-fuzz/ as crash-*, timeout-* or leak-* (exif-crash-* and so
# on for the Exif reader); the run then fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out="$PWD/build-fuzz"
mkdir -p "$out/corpus" "$out/seeds" "$out/corpus-exif" "$out/seeds-exif"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc"
# Every module but the programs' main files.
modules=$(ls src/*.cpp | grep -v '/main_')
clang++ $flags fuzz/fuzz_convert.cpp $modules -o "$out/fuzz_convert"
clang++ $flags fuzz/fuzz_exif.cpp src/exif.cpp src/diagnostics.cpp src/progress.cpp -o "$out/fuzz_exif"
clang++ -std=c++20 -O1 -Itests/support fuzz/make_seeds.cpp tests/support/png_builder.cpp \
  tests/support/exif_builder.cpp -lz -o "$out/make_seeds"
"$out/make_seeds" "$out/seeds" "$out/seeds-exif"
cp "${GORV_CORPUS_DIR:-../shared/corpus/pngsuite-basic}"/*.png "$out/seeds/" 2>/dev/null || true
# The converter's diagnostics and the writers' notes are silenced
# (-close_fd_mask=3); the fuzzer's own report still reaches the terminal.
# Paths are absolute: the target moves into a directory of its own.
"$out/fuzz_exif" -max_total_time="$seconds" -max_len=16384 -timeout=5 -rss_limit_mb=2048 \
  -close_fd_mask=3 -artifact_prefix="$out/exif-" "$out/corpus-exif" "$out/seeds-exif" &
exif=$!
status=0
"$out/fuzz_convert" -max_total_time="$seconds" -max_len=65536 -timeout=5 -rss_limit_mb=2048 \
  -close_fd_mask=3 -dict="$PWD/fuzz/png.dict" -artifact_prefix="$out/" "$out/corpus" "$out/seeds" || status=$?
wait "$exif" || status=$?
exit "$status"
