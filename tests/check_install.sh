#!/usr/bin/env bash
# Checks what a build directory installs and packages:
#   - a staged install (DESTDIR) holds the two programs and their two manual
#     pages, and nothing else;
#   - `man --warnings` renders each page without a warning, with every
#     section the pages promise;
#   - `cpack -G DEB` builds a package named gorv, of the project's version,
#     for dpkg's architecture, depending on nothing, holding the same four
#     files; its programs, unpacked with dpkg-deb into a temporary root,
#     convert the bundled sample into the same files as the build's.
# Usage: bash tests/check_install.sh [build directory]   (default: build)
# Prints every problem and exits with 1 if there was one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'echo "check_install: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
problems=0
problem() {
  echo "check_install: $*" >&2
  problems=$((problems + 1))
}

expected_files="usr/bin/gorv
usr/bin/gorvppm
usr/share/man/man1/gorv.1
usr/share/man/man1/gorvppm.1"
files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || problem "no project version in $build/CMakeCache.txt"

# A staged install.
stage="$scratch/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
installed=$(files_under "$stage")
[ "$installed" = "$expected_files" ] || problem "the install holds:" $installed
for program in gorv gorvppm; do
  [ -x "$stage/usr/bin/$program" ] || problem "$program is not installed as a program"
done

# The manual pages, as installed.
for page in gorv gorvppm; do
  file="$stage/usr/share/man/man1/$page.1"
  [ -f "$file" ] || continue
  warnings=$(man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || problem "man warns about $page.1: $warnings"
  text=$(MANWIDTH=80 man -E UTF-8 -l "$file" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "FILE NAMES" DIAGNOSTICS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || problem "$page.1 has no section $section"
  done
done

# The Debian package.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; problem "cpack -G DEB failed"; }
packages=("$scratch"/package/*.deb)
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
  problem "cpack made ${#packages[@]} packages: ${packages[*]}"
else
  deb=${packages[0]}
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = gorv ] || problem "package name: $(field Package)"
  [ "$(field Version)" = "$version" ] || problem "package version: $(field Version), project: $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    problem "package architecture: $(field Architecture)"
  [ -z "$(field Depends)" ] || problem "the package depends on: $(field Depends)"
  [ -n "$(field Maintainer)" ] || problem "the package has no maintainer"
  [ "$(field Description | wc -l)" -ge 2 ] || problem "the package has no long description"

  root="$scratch/root"
  dpkg-deb -x "$deb" "$root"
  packaged=$(files_under "$root")
  [ "$packaged" = "$expected_files" ] || problem "the package holds:" $packaged

  # The packaged programs against the build's, on the bundled sample.
  mkdir "$scratch/packaged" "$scratch/built"
  cp samples/sample.png "$scratch/packaged/"
  cp samples/sample.png "$scratch/built/"
  for program in gorv gorvppm; do
    (cd "$scratch/built" && "$build/$program" sample.png)
    if ! (cd "$scratch/packaged" && "$root/usr/bin/$program" sample.png 2>"$scratch/stderr"); then
      problem "the packaged $program failed on the sample: $(cat "$scratch/stderr")"
    elif [ -s "$scratch/stderr" ]; then
      problem "the packaged $program printed: $(cat "$scratch/stderr")"
    fi
  done
  for output in sample.tif sample.ppm; do
    cmp -s "$scratch/packaged/$output" "$scratch/built/$output" ||
      problem "the packaged programs' $output differs from the build's"
  done
fi

if [ "$problems" -ne 0 ]; then
  echo "check_install: $problems problem(s)" >&2
  exit 1
fi
echo "check_install: install, manual pages and package of gorv $version are fine"
