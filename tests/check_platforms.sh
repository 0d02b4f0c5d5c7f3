#!/usr/bin/env bash
# The programs on the hosts they are released for, checked against the
# native x86-64 Linux build: builds the two programs (not the tests) for
# Linux on arm64 and s390x (big-endian), both run under qemu-user, for
# 32-bit Linux (i686, run as it stands), and for Windows with MinGW-w64
# (run under Wine); compiles src/ with clang and libc++ with __linux__ and
# _GNU_SOURCE undefined and strict POSIX, as a stand-in for macOS and the
# BSDs; then runs every build over the table of tests/platform_cases.py
# (the samples, the shared corpus, generated images of every kind, a slice
# of the fuzz corpus, both programs; on Windows also Unicode, long and
# backslash names, an output replaced or kept, two conversions in one
# folder at once and an interrupt), and the Windows build over
# tests/wine_cases.sh as well; fails on any difference of status, message or
# file.
#
#   bash tests/check_platforms.sh [native build directory, default build]
#
# GORV_JOBS sets the parallel jobs (the cores by default). While a port is
# still being written, GORV_PLATFORMS_PENDING=1 reports a build that fails
# as "skipped: does not build yet" instead of failing; CI never sets it.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

native=${1:-build}
jobs=${GORV_JOBS:-$(nproc)}
pending=${GORV_PLATFORMS_PENDING:-0}
out=build-platforms
mkdir -p "$out"

# The native programs, built when the directory holds none yet.
if [ ! -x "$native/gorv" ] || [ ! -x "$native/gorvppm" ]; then
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release >"$out/native.log"
  cmake --build "$native" -j "$jobs" --target gorv gorvppm >>"$out/native.log"
fi

failed=0
built=()
# A Wine server started below goes with the script, however it ends.
trap 'if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi' EXIT
# build NAME TOOLCHAIN: the two programs, Release, through the toolchain file.
build() {
  local name=$1 toolchain=$2 log="$out/$1.log"
  if cmake -S . -B "$out/$name" -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain" -DCMAKE_BUILD_TYPE=Release \
       -DGORV_TESTS=OFF >"$log" 2>&1 &&
     cmake --build "$out/$name" -j "$jobs" --target gorv gorvppm >>"$log" 2>&1; then
    built+=("$name")
    return
  fi
  if [ "$pending" = 1 ]; then
    echo "$name: skipped: does not build yet ($(grep -c 'error:' "$log" || true) errors, $log)"
  else
    echo "$name: the build failed ($log):"
    grep -m 20 'error' "$log" || tail -n 20 "$log"
    failed=1
  fi
}

build arm64 linux-aarch64.cmake
build s390x linux-s390x.cmake
build i686 linux-i686.cmake
build windows mingw-w64-x86_64.cmake

# macOS and the BSDs: every source file compiled by clang against libc++,
# with nothing of Linux or GNU defined. libc++ picks its threads by the
# system's name, which is gone, so the POSIX threads are named for it.
compile_log="$out/posix.log"
: >"$compile_log"
if ls src/*.cpp | xargs -P "$jobs" -I{} sh -c \
     'clang++ -std=c++20 -stdlib=libc++ -U__linux__ -U__gnu_linux__ -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L \
        -D_LIBCPP_HAS_THREAD_API_PTHREAD -Wall -Wextra -Werror -O2 -Isrc -DGORV_VERSION=\"0\" -c {} -o /dev/null \
        >>'"$compile_log"' 2>&1'; then
  echo "posix: src/ compiles with clang and libc++, strict POSIX, without __linux__ and _GNU_SOURCE"
elif [ "$pending" = 1 ]; then
  echo "posix: skipped: does not build yet ($(grep -c 'error:' "$compile_log" || true) errors, $compile_log)"
else
  echo "posix: src/ does not compile with clang and libc++ under strict POSIX ($compile_log):"
  grep -m 20 -E 'error|warning' "$compile_log" || true
  failed=1
fi

platforms=()
for name in "${built[@]}"; do
  case $name in
    arm64) platforms+=(--platform arm64 "$out/arm64" qemu-aarch64) ;;
    s390x) platforms+=(--platform s390x "$out/s390x" qemu-s390x) ;;
    i686) platforms+=(--platform i686 "$out/i686") ;;
    windows)
      # A prefix of its own under the build directory, made once (its first
      # start takes several seconds) without the .NET and HTML engines,
      # which console programs never load, and Wine's own messages off, so
      # that the programs' messages are all that is compared.
      export WINEPREFIX="$PWD/$out/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
      [ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >"$out/wineboot.log" 2>&1
      # The server and Wine's own services up before the first case, kept
      # until the end and holding none of its streams: a service started by
      # a case would keep that case's output pipes open while it lives. A
      # server still lingering from the prefix's making is ended first, since
      # a second one cannot start beside it.
      wineserver -k 2>/dev/null || true
      wineserver -p </dev/null >/dev/null 2>&1
      wineboot </dev/null >>"$out/wineboot.log" 2>&1
      platforms+=(--platform windows "$out/windows" wine)
      ;;
  esac
done

if [ "${#platforms[@]}" -gt 0 ]; then
  /usr/bin/python3 tests/platform_cases.py --work "$out/cases" --native "$native" --jobs "$jobs" \
    "${platforms[@]}" || failed=1
fi

# Windows alone: the layer's own entries where no conversion reaches (sizes
# past 4 GiB, positioned reads and writes, the names rule, errno's texts),
# and an interrupt while a second conversion waits for the lock.
if [[ " ${built[*]} " == *" windows "* ]]; then
  bash tests/wine_cases.sh "$native" "$out/windows" >"$out/wine-cases.log" 2>&1 || {
    echo "windows: tests/wine_cases.sh failed ($out/wine-cases.log):"
    tail -n 20 "$out/wine-cases.log"
    failed=1
  }
  tail -n 1 "$out/wine-cases.log"
fi

echo "platforms checked in $(($(date +%s) - started)) s"
exit "$failed"
