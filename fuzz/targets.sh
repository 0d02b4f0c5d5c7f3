# The fuzz targets and how each is run, for run.sh, long-run.sh, merge.sh
# and coverage.sh (sourced, not run).
fuzz_targets="fuzz_convert fuzz_differential fuzz_crosscheck fuzz_inflate fuzz_exif"

# Which seeds a target starts from: PNG files, Exif blocks or raw DEFLATE data.
seeds_of() {
  case "$1" in
    fuzz_exif) echo exif ;;
    fuzz_inflate) echo inflate ;;
    *) echo png ;;
  esac
}

# The seeds, made by the test fixture builders, and the shared sample PNGs.
make_seeds() {
  local out=$1
  mkdir -p "$out/seeds/png" "$out/seeds/exif" "$out/seeds/inflate"
  "$out/make_seeds" "$out/seeds/png" "$out/seeds/exif" "$out/seeds/inflate"
  cp "${GORV_CORPUS_DIR:-../shared/corpus/pngsuite-basic}"/*.png "$out/seeds/png/" 2>/dev/null || true
}

# Runs a target: run_target <build dir> <target> [libFuzzer options] -- [corpus dirs].
# The whole-conversion targets' own output (the converter's diagnostics) is
# silenced; libFuzzer's report still comes. Paths must be absolute: those
# targets move into a directory of their own.
run_target() {
  local out=$1 t=$2
  shift 2
  local options=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift
  case "$t" in
    fuzz_exif) options+=(-max_len=16384 -close_fd_mask=3) ;;
    fuzz_inflate) options+=(-max_len=65536) ;;
    *) options+=(-max_len=65536 -close_fd_mask=3 -dict="$PWD/fuzz/png.dict") ;;
  esac
  "$out/$t" "${options[@]}" "$@"
}
