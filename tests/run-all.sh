#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="cmake g++ libgtest-dev zlib1g-dev libpng-dev libtiff-tools python3-tifffile python3-numpy python3-pil"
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
