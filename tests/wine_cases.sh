#!/usr/bin/env bash
# The Windows programs under Wine against the Linux ones, case by case: each
# case runs in two copies of one directory, and the exit status, standard
# output and standard error (their CRs aside) and every file left in the
# directory must be the same. Where Windows names a file otherwise (a
# backslash, a drive letter) each side gets its own spelling of the same
# name. The cases: the samples and the basic suite, a slice of the fuzzing
# corpus in one batch, names in Cyrillic and CJK, a path past MAX_PATH,
# backslash and drive-letter paths with a dot in a directory's name, an
# existing output replaced, a failed conversion that keeps the old output,
# conversions into one directory at once, and an interrupt that leaves
# nothing behind while another conversion waits for the lock; and, before them, the layer's own entries where no
# conversion reaches (tests/wine/platform_check.cpp).
#
# Usage: tests/wine_cases.sh [LINUX_BUILD [WINDOWS_BUILD]]
#   (default build and build-mingw in the tree; WINEPREFIX as set, else
#   /tmp/wine-gorv, made on first use; GORV_FUZZ_SLICE inputs of the
#   fuzzing corpus, 60 unless set; GORV_MINGW_CXX the compiler of the
#   layer's checks, x86_64-w64-mingw32-g++-posix unless set)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(cd "${1:-$root/build}" && pwd)
windows=$(cd "${2:-$root/build-mingw}" && pwd)
export WINEPREFIX=${WINEPREFIX:-/tmp/wine-gorv}
export WINEDEBUG=-all
slice=${GORV_FUZZ_SLICE:-60}
for program in gorv gorvppm; do
  [ -x "$linux/$program" ] || { echo "no $linux/$program"; exit 2; }
  [ -f "$windows/$program.exe" ] || { echo "no $windows/$program.exe"; exit 2; }
done
command -v wine >/dev/null || { echo "wine is not installed"; exit 2; }

work=$(mktemp -d /tmp/gorv-wine.XXXXXX)
trap 'rm -rf "$work"' EXIT
# One server for the whole run, so that each program starts in a fraction
# of a second.
wineserver -p 30 2>/dev/null
wine cmd /c exit >/dev/null 2>&1

failed=0
cases=0
fail() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}

# A PNG of RGB noise rows, WIDTH x HEIGHT, Adam7-interlaced when INTERLACE
# is 1: big enough that a conversion runs long enough to overlap another.
make_png() {
  python3 - "$@" <<'EOF'
import random, struct, sys, zlib
width, height, interlace, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
noise = random.Random(width * height).randbytes(width * 3 + 64)
def rows(w, h):
    return b''.join(b'\x01' + noise[y % 64:y % 64 + w * 3] for y in range(h))
passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
if interlace:
    raw = b''.join(rows((width - x + dx - 1) // dx, (height - y + dy - 1) // dy)
                   for x, y, dx, dy in passes if width > x and height > y)
else:
    raw = rows(width, height)
header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, interlace)
with open(out, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 1)) + chunk(b'IEND', b''))
EOF
}

# A case's two directories, each with the files given copied in.
prepare() {
  local name=$1
  shift
  mkdir -p "$work/$name/linux" "$work/$name/wine"
  local file
  for file in "$@"; do
    cp "$file" "$work/$name/linux/"
    cp "$file" "$work/$name/wine/"
  done
}

# on_linux CASE PROGRAM ARGS... and on_wine CASE PROGRAM ARGS...: a run in
# the case's directory, its status, output and messages kept beside it.
on_linux() {
  local name=$1 program=$2
  shift 2
  (cd "$work/$name/linux" && "$linux/$program" "$@" >../linux.out 2>../linux.err; echo $? >../linux.status)
}
on_wine() {
  local name=$1 program=$2
  shift 2
  (cd "$work/$name/wine" && wine "$windows/$program.exe" "$@" >../wine.out 2>../wine.err; echo $? >../wine.status)
  # Now and then Wine itself fails to start a program (seen once in a few
  # hundred runs while other Wine prefixes were busy): status 1 and not a
  # byte written, which the programs never give (their status 1 comes with
  # its usage line). Such a run is tried once more.
  if [ "$(cat "$work/$name/wine.status")" = 1 ] && [ ! -s "$work/$name/wine.out" ] && [ ! -s "$work/$name/wine.err" ]; then
    (cd "$work/$name/wine" && wine "$windows/$program.exe" "$@" >../wine.out 2>../wine.err; echo $? >../wine.status)
  fi
  # Message lines end in CR LF there: no case writes an image to
  # standard output, so only messages pass through text mode.
  local stream
  for stream in out err; do
    tr -d '\r' <"$work/$name/wine.$stream" >"$work/$name/wine.lf" && mv "$work/$name/wine.lf" "$work/$name/wine.$stream"
  done
}

# The two runs of a case gave the same status, output, messages (unless
# told "files": the names in them are spelt otherwise) and files.
compare() {
  local name=$1 what=${2:-all} d=$work/$1
  cases=$((cases + 1))
  cmp -s "$d/linux.status" "$d/wine.status" ||
    fail "$name" "status $(cat "$d/linux.status") on Linux, $(cat "$d/wine.status") under Wine"
  cmp -s "$d/linux.out" "$d/wine.out" || fail "$name" "standard output differs"
  if [ "$what" = all ] && ! cmp -s "$d/linux.err" "$d/wine.err"; then
    fail "$name" "messages differ:"
    diff "$d/linux.err" "$d/wine.err" | head -10
  fi
  diff -r "$d/linux" "$d/wine" >/dev/null || {
    fail "$name" "the files left differ:"
    diff -r "$d/linux" "$d/wine" | head -10
  }
}

# The files a case must have made (the same on both sides, once compare
# has found the two directories alike).
expect() {
  local name=$1 file
  shift
  for file in "$@"; do [ -f "$work/$name/wine/$file" ] || fail "$name" "no $file made"; done
}

# 0. The layer's own entries where no conversion reaches them (offsets past
# 4 GiB, positions kept, the names rule, errno and its texts, the
# arguments), built from the layer alone.
compiler=${GORV_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
cases=$((cases + 1))
if "$compiler" -std=c++20 -Wall -Wextra -Werror -O1 -static -I"$root/src" "$root/tests/wine/platform_check.cpp" \
  "$root/src/platform_win32.cpp" -o "$work/platform_check.exe"; then
  mkdir "$work/platform"
  (cd "$work/platform" && wine "$work/platform_check.exe" "Фото 写真.png" - >../platform.out 2>&1) ||
    { fail platform "the layer's checks:"; tr -d '\r' <"$work/platform.out"; }
  [ -z "$(ls -A "$work/platform")" ] || fail platform "the checks left files"
else
  fail platform "the layer's checks do not build with $compiler"
fi

# 1. Every sample, both writers, one run each; and what the converter
# refuses: inputs that are none, a directory or empty, an output directory
# that is none or a file, an output that is a directory or the input.
corpus=$root/../shared/corpus/pngsuite-basic
for input in "$root/samples/sample.png" "$corpus"/*.png; do
  [ -f "$input" ] || continue
  base=$(basename "$input" .png)
  for program in gorv gorvppm; do
    prepare "sample-$base-$program" "$input"
    on_linux "sample-$base-$program" $program "$base.png"
    on_wine "sample-$base-$program" $program "$base.png"
    compare "sample-$base-$program"
  done
done
prepare refused "$root/samples/sample.png"
for side in linux wine; do
  mkdir "$work/refused/$side/folder.png" "$work/refused/$side/taken.tif"
  : >"$work/refused/$side/empty.png"
  : >"$work/refused/$side/plain"
done
# Each line one run's arguments, split at spaces.
refusals='absent.png
folder.png
empty.png
-d absent sample.png
-d plain sample.png
-o absent/x.tif sample.png
-o plain/x sample.png
-o sample.png sample.png
-o taken.tif sample.png'
for program in gorv gorvppm; do
  while read -r line; do
    # shellcheck disable=SC2086
    on_linux refused $program $line
    # shellcheck disable=SC2086
    on_wine refused $program $line
    compare refused
  done <<<"$refusals"
done

# The progress lines, standard error being no console.
prepare progress "$root/samples/sample.png"
for program in gorv gorvppm; do
  on_linux progress $program --progress sample.png
  on_wine progress $program --progress sample.png
  compare progress
done

# 2. A slice of the fuzzing corpus, damaged inputs most of them, in
# batches: every status, message and output file.
prepare fuzz
ls "$root/fuzz/corpus/fuzz_convert" | sort | head -n "$slice" | while read -r input; do
  cp "$root/fuzz/corpus/fuzz_convert/$input" "$work/fuzz/linux/$input.png"
  cp "$root/fuzz/corpus/fuzz_convert/$input" "$work/fuzz/wine/$input.png"
done
# Windows takes a command line of 32767 characters at most: 200 names a run.
mapfile -t inputs < <(cd "$work/fuzz/linux" && ls)
for ((first = 0; first < ${#inputs[@]}; first += 200)); do
  for program in gorv gorvppm; do
    on_linux fuzz $program "${inputs[@]:first:200}"
    on_wine fuzz $program "${inputs[@]:first:200}"
    compare fuzz
  done
done

# 3. Names beyond ASCII, in the input, -o and -d.
prepare unicode
for side in linux wine; do
  cp "$root/samples/sample.png" "$work/unicode/$side/Фотография.png"
  cp "$root/samples/sample.png" "$work/unicode/$side/写真 1.png"
  mkdir "$work/unicode/$side/выход"
done
for program in gorv gorvppm; do
  on_linux unicode $program "Фотография" "写真 1.png"
  on_wine unicode $program "Фотография" "写真 1.png"
  compare unicode
  on_linux unicode $program -d выход -o "снимок-$program" "写真 1.png"
  on_wine unicode $program -d выход -o "снимок-$program" "写真 1.png"
  compare unicode
  # The names in messages, as given.
  on_linux unicode $program "Фотография" "нет-写真.png"
  on_wine unicode $program "Фотография" "нет-写真.png"
  compare unicode
  grep -q "нет-写真.png: No such file or directory" "$work/unicode/wine.err" || fail unicode "the name not in the message"
done
expect unicode Фотография.tif Фотография.ppm "写真 1.tif" "写真 1.ppm" выход/снимок-gorv выход/снимок-gorvppm

# 4. A path past MAX_PATH (260), and a file name of 200 characters.
long=$(printf 'directory-%050d/' 1 2 3 4 5)
leaf=$(printf 'n%0199d' 7)
prepare long
for side in linux wine; do
  mkdir -p "$work/long/$side/$long"
  cp "$root/samples/sample.png" "$work/long/$side/$long/sample.png"
  cp "$root/samples/sample.png" "$work/long/$side/$long/$leaf.png"
done
for program in gorv gorvppm; do
  on_linux long $program "${long}sample.png" "$long$leaf"
  on_wine long $program "${long}sample.png" "$long$leaf"
  compare long
done
expect long "${long}sample.tif" "${long}sample.ppm" "$long$leaf.tif" "$long$leaf.ppm"

# 5. Backslashes and a drive letter: the output's name is the input's own,
# never cut at a directory's dot (Wine's drive Z: is the root).
prepare backslash
for side in linux wine; do
  mkdir -p "$work/backslash/$side/dir" "$work/backslash/$side/dir.x" "$work/backslash/$side/out.d"
  cp "$root/samples/sample.png" "$work/backslash/$side/dir/p.png"
  cp "$root/samples/sample.png" "$work/backslash/$side/dir.x/photo.png"
done
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
for program in gorv gorvppm; do
  on_linux backslash $program dir/p.png "$work/backslash/linux/dir.x/photo"
  on_wine backslash $program 'dir\p.png' "$(windows_path "$work/backslash/wine/dir.x/photo")"
  compare backslash files
  on_linux backslash $program -d out.d dir.x/photo
  on_wine backslash $program -d 'out.d\' 'dir.x\photo'
  compare backslash files
  on_linux backslash $program -o "$work/backslash/linux/out.d/o-$program" dir/p
  on_wine backslash $program -o "$(windows_path "$work/backslash/wine/out.d/o-$program")" 'dir\p'
  compare backslash files
done
expect backslash dir/p.tif dir/p.ppm dir.x/photo.tif dir.x/photo.ppm out.d/photo.tif out.d/photo.ppm out.d/o-gorv out.d/o-gorvppm

# A device for the output is written in place: the null device takes the
# PPM, and refuses the TIFF, whose writer goes back to its header.
prepare device "$root/samples/sample.png"
for program in gorv gorvppm; do
  on_linux device $program -o /dev/null sample.png
  on_wine device $program -o NUL sample.png
  compare device
done

# 6. An existing output replaced, and 7. a failed conversion that keeps
# the old output as it was.
prepare replace
head -c 100 "$root/samples/sample.png" >"$work/replace/cut.png"
for side in linux wine; do
  cp "$root/samples/sample.png" "$work/replace/$side/sample.png"
  cp "$work/replace/cut.png" "$work/replace/$side/cut.png"
  for output in sample.tif sample.ppm cut.tif cut.ppm; do echo "the old $output" >"$work/replace/$side/$output"; done
done
rm "$work/replace/cut.png"
for program in gorv gorvppm; do
  for input in sample.png cut.png; do
    on_linux replace $program $input
    on_wine replace $program $input
    compare replace
  done
done
grep -q "the old cut.tif" "$work/replace/wine/cut.tif" || fail replace "the failed conversion replaced the old output"
grep -q "the old sample.tif" "$work/replace/wine/sample.tif" && fail replace "the old output was not replaced"

# 8. Conversions into one directory at once: interlaced images go through
# the fixed-name pass files, so they can only both succeed taking turns.
prepare together
for k in 1 2 3; do
  make_png $((1200 + 100 * k)) 1500 1 "$work/together/linux/image$k.png"
  cp "$work/together/linux/image$k.png" "$work/together/wine/"
done
for program in gorv gorvppm; do
  for k in 1 2 3; do on_linux together $program image$k.png; done
  pids=""
  for k in 1 2 3; do
    (cd "$work/together/wine" && exec wine "$windows/$program.exe" image$k.png >"../wine$k.err" 2>&1) &
    pids="$pids $!"
  done
  statuses=""
  for pid in $pids; do
    wait "$pid"
    statuses="$statuses $?"
  done
  cases=$((cases + 1))
  [ "$statuses" = " 0 0 0" ] || { fail together "statuses$statuses under Wine:"; cat "$work/together"/wine?.err; }
  diff -r "$work/together/linux" "$work/together/wine" >/dev/null ||
    { fail together "the files left differ:"; diff -r "$work/together/linux" "$work/together/wine" | head; }
done

# 9. An interrupt (Wine turns SIGINT into the console's Ctrl-C) while the
# input is still coming through a pipe and the work files are made, with a
# second conversion into the same directory waiting for the lock: that one
# makes no file while the first holds the lock, the first ends with
# STATUS_CONTROL_C_EXIT (0xC000013A, whose low byte the shell sees) and
# leaves nothing behind, and the second then converts as on Linux.
mkdir -p "$work/interrupt" "$work/interrupt-linux"
make_png 2000 2000 1 "$work/big.png"
for program in gorv gorvppm; do
  cases=$((cases + 1))
  rm -f "$work/interrupt-linux"/*
  cp "$root/samples/sample.png" "$work/interrupt-linux/"
  (cd "$work/interrupt-linux" && "$linux/$program" sample.png)
  rm -f "$work/interrupt"/*
  cp "$root/samples/sample.png" "$work/interrupt/"
  mkfifo "$work/interrupt/slow.png"
  (head -c 200000 "$work/big.png"; exec sleep 30) >"$work/interrupt/slow.png" &
  feeder=$!
  (cd "$work/interrupt" && exec wine "$windows/$program.exe" slow.png >../interrupt.err 2>&1) &
  converter=$!
  for _ in $(seq 100); do
    [ -e "$work/interrupt/pngpass0.tmp" ] && break
    sleep 0.1
  done
  [ -e "$work/interrupt/pngpass0.tmp" ] || fail interrupt "$program made no work file before its input ran dry"
  (cd "$work/interrupt" && exec wine "$windows/$program.exe" sample.png >../waiting.err 2>&1) &
  waiting=$!
  sleep 1
  kill -0 "$waiting" 2>/dev/null || fail interrupt "the second $program did not wait for the lock"
  [ "$(cd "$work/interrupt" && ls pngout*.tmp | wc -l)" -eq 1 ] || fail interrupt "the second $program made its output"
  kill -INT "$converter"
  wait "$converter"
  status=$?
  wait "$waiting"
  waited=$?
  kill "$feeder" 2>/dev/null
  wait "$feeder" 2>/dev/null
  [ "$status" -eq 58 ] || fail interrupt "$program ended with status $status, not 58 (0xC000013A)"
  [ "$waited" -eq 0 ] || fail interrupt "the second $program ended with status $waited: $(cat "$work/waiting.err")"
  rm "$work/interrupt/slow.png"
  diff -r "$work/interrupt-linux" "$work/interrupt" >/dev/null ||
    { fail interrupt "$program left other files than the second's output:"; diff -r "$work/interrupt-linux" "$work/interrupt"; }
done

if [ "$failed" -ne 0 ]; then
  echo "wine cases: $failed of $cases failed"
  exit 1
fi
echo "wine cases: all $cases the same under Wine as on Linux"
