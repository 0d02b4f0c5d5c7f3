#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan):
# whole conversions, the Exif block's reader and the inflate engine alone
# (held against the system zlib); makes their seed files and runs them, one
# a core: the Exif reader for the whole time, and on the other core the
# engine for a sixth of it, then whole conversions for the rest.
#   bash fuzz/run.sh [seconds]      (default 60; 0 runs the three side by side until stopped)
# The corpora they grow stay in build-fuzz/corpus, build-fuzz/corpus-exif and
# build-fuzz/corpus-inflate for the next run, and any input that crashes,
# hangs (over 5 s) or leaks is saved in build-fuzz/ as crash-*, timeout-* or
# leak-* (exif-crash-*, inflate-crash-* and so on for the two other
# targets); the run then fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out="$PWD/build-fuzz"
mkdir -p "$out/corpus" "$out/seeds" "$out/corpus-exif" "$out/seeds-exif" "$out/corpus-inflate" "$out/seeds-inflate"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc"
# Every module but the programs' main files; the engine alone, as it stands.
modules=$(ls src/*.cpp | grep -v '/main_')
clang++ $flags fuzz/fuzz_convert.cpp $modules -o "$out/fuzz_convert"
clang++ $flags fuzz/fuzz_exif.cpp src/exif.cpp src/diagnostics.cpp src/progress.cpp -o "$out/fuzz_exif"
clang++ $flags fuzz/fuzz_inflate.cpp src/inflate.cpp -lz -o "$out/fuzz_inflate"
clang++ -std=c++20 -O1 -Itests/support fuzz/make_seeds.cpp tests/support/png_builder.cpp \
  tests/support/exif_builder.cpp -lz -o "$out/make_seeds"
"$out/make_seeds" "$out/seeds" "$out/seeds-exif" "$out/seeds-inflate"
cp "${GORV_CORPUS_DIR:-../shared/corpus/pngsuite-basic}"/*.png "$out/seeds/" 2>/dev/null || true

# The converter's diagnostics and the writers' notes are silenced
# (-close_fd_mask=3); the fuzzer's own report still reaches the terminal.
# Paths are absolute: the target moves into a directory of its own.
fuzz_convert() {
  "$out/fuzz_convert" -max_total_time="$1" -max_len=65536 -timeout=5 -rss_limit_mb=2048 \
    -close_fd_mask=3 -dict="$PWD/fuzz/png.dict" -artifact_prefix="$out/" "$out/corpus" "$out/seeds"
}
fuzz_exif() {
  "$out/fuzz_exif" -max_total_time="$1" -max_len=16384 -timeout=5 -rss_limit_mb=2048 \
    -close_fd_mask=3 -artifact_prefix="$out/exif-" "$out/corpus-exif" "$out/seeds-exif"
}
fuzz_inflate() {
  "$out/fuzz_inflate" -max_total_time="$1" -max_len=65536 -timeout=5 -rss_limit_mb=2048 \
    -artifact_prefix="$out/inflate-" "$out/corpus-inflate" "$out/seeds-inflate"
}

if [ "$seconds" -eq 0 ]; then
  # Until stopped: the first target to stop (on a finding) ends the run.
  fuzz_convert 0 &
  convert=$!
  fuzz_exif 0 &
  exif=$!
  fuzz_inflate 0 &
  inflate=$!
  trap 'kill "$convert" "$exif" "$inflate" 2>/dev/null || true' EXIT
  wait -n "$convert" "$exif" "$inflate"
else
  fuzz_exif "$seconds" &
  exif=$!
  inflate_seconds=$(( seconds >= 6 ? seconds / 6 : 1 ))
  status=0
  fuzz_inflate "$inflate_seconds" || status=$?
  if [ "$status" -eq 0 ]; then
    fuzz_convert $(( seconds > inflate_seconds ? seconds - inflate_seconds : 1 )) || status=$?
  fi
  wait "$exif" || status=$?
  exit "$status"
fi
