#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the
# suite once as shipped, the install, manual pages and Debian package of
# that build, the suite again under AddressSanitizer and UBSan, the fuzz
# targets for a minute, then the programs built for the other platforms
# and compared with this build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="cmake g++ libgtest-dev zlib1g-dev libpng-dev libtiff-tools python3-tifffile python3-numpy python3-pil libvips-tools imagemagick clang libclang-rt-14-dev parallel man-db libimage-exiftool-perl lintian g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64 wine wine64 qemu-user g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu libc++-dev libc++abi-dev"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq $missing
fi

# Tests on explicitly: an earlier program-only configure of build/ would
# otherwise leave them off and this would run nothing.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DGORV_TESTS=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"

# What `cmake --install` and `cpack -G DEB` make of that build: the staged
# files, the manual pages rendered without a warning, the package's fields,
# lintian's verdict on it and its programs run on the sample.
bash tests/check_install.sh build

# The same suite with every module under AddressSanitizer and UBSan; any
# report ends the process with a status of its own, which fails its test.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGORV_TESTS=ON -DGORV_SANITIZE=ON
cmake --build build-asan -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:exitcode=86:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

# A short fuzzing run of every target (whole conversions, their cross-checks
# and their difference from libpng, the inflate engine, the Exif reader),
# from the corpus in the tree; it fails on any finding.
bash fuzz/run.sh 60

# The programs for Linux on arm64 and s390x (under qemu-user), 32-bit Linux
# and Windows (under Wine), and src/ compiled as for macOS and the BSDs:
# every output, status and message the same as the Release build's.
bash tests/check_platforms.sh build
