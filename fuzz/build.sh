#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan)
# into build-fuzz/, and the seed maker:
#   fuzz_convert     one whole conversion into a TIFF, as the program runs it
#   fuzz_crosscheck  the same input read in place and on the rows' second
#                    thread, written as TIFF, BigTIFF and PPM, rows whole and
#                    in segments: the two ways must agree
#   fuzz_differential  the conversion against libpng's decode of the same file
#   fuzz_inflate     the inflate engine alone, against the system zlib, and the
#                    parallel decode against the engine
#   fuzz_exif        the Exif block's reader alone
# The modules are compiled once into objects that every target links; only
# what changed is compiled again. libpng and zlib are linked into the fuzz
# targets that compare against them, never into the programs.
#   bash fuzz/build.sh [extra clang flags...]   (e.g. coverage flags; build dir from GORV_FUZZ_BUILD)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${GORV_FUZZ_BUILD:-$PWD/build-fuzz}"
mkdir -p "$out/objects"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Wall -Wextra -Isrc $*"
link_flags="-fsanitize=fuzzer,address,undefined $*"
jobs=${GORV_FUZZ_JOBS:-2}

# One object per module (not the programs' main files), compiled again when
# its source, any header of src/ or the flags changed.
echo "$flags" > "$out/objects/flags.new"
if ! cmp -s "$out/objects/flags.new" "$out/objects/flags"; then
  rm -f "$out"/objects/*.o
  mv "$out/objects/flags.new" "$out/objects/flags"
fi
newest_header=$(ls -t src/*.h | head -1)
stale=()
for source in src/*.cpp; do
  case "$source" in */main_*) continue ;; esac
  object="$out/objects/$(basename "$source" .cpp).o"
  if [ ! -f "$object" ] || [ "$source" -nt "$object" ] || [ "$newest_header" -nt "$object" ]; then
    stale+=("$source")
  fi
done
if [ "${#stale[@]}" -gt 0 ]; then
  printf '%s\n' "${stale[@]}" |
    xargs -P "$jobs" -I{} sh -c 'clang++ '"$flags"' -c {} -o "'"$out"'/objects/$(basename {} .cpp).o"'
fi
modules=$(ls "$out"/objects/*.o)
module() { echo "$out/objects/$1.o"; }

target() {
  local name=$1
  shift
  clang++ $flags -Ifuzz "fuzz/$name.cpp" "$@" $link_flags -o "$out/$name"
}
target fuzz_convert $modules &
target fuzz_crosscheck $modules
wait
target fuzz_differential $modules -lpng -lz &
target fuzz_inflate "$(module inflate)" "$(module parinflate)" -lz
wait
target fuzz_exif "$(module exif)" "$(module diagnostics)" "$(module progress)" "$(module platform_posix)" \
  "$(module platform_win32)"
clang++ -std=c++20 -O1 -Itests/support fuzz/make_seeds.cpp tests/support/png_builder.cpp \
  tests/support/exif_builder.cpp -lz -o "$out/make_seeds"
