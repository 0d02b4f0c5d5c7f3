#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs the whole-conversion target, seeded with the shared sample PNGs.
#   bash fuzz/run.sh [seconds]      (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out="$PWD/build-fuzz"
mkdir -p "$out/corpus"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc"
clang++ $flags -DGORV_NO_MAIN fuzz/fuzz_convert.cpp src/gorv.cpp src/crc32.cpp src/zchunks.cpp \
  src/tempfile.cpp src/inflate.cpp src/tiff.cpp -o "$out/fuzz_convert"
cp "${GORV_CORPUS_DIR:-../shared/corpus/pngsuite-basic}"/*.png "$out/corpus/" 2>/dev/null || true
# The diagnostics of the converter are silenced (-close_fd_mask=2).
# Strings in the record live until the program ends, by design: no leak checks.
ASAN_OPTIONS=detect_leaks=0 "$out/fuzz_convert" -max_total_time="$seconds" -max_len=65536 \
  -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 "$out/corpus"
