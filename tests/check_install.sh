#!/usr/bin/env bash
# Checks what a build directory installs and packages:
#   - a staged install (DESTDIR) holds the two programs, their two manual
#     pages (compressed), the copyright file and the changelog, and nothing
#     else;
#   - `man --warnings` renders each page without a warning, with every
#     section the pages promise; the copyright file carries the licence and
#     the changelog's newest entry is the project's version;
#   - `cpack -G DEB` builds a package named gorv, of the project's version,
#     for dpkg's architecture, holding the same files (static programs: and
#     their lintian override, and no dependency; programs linked as usual:
#     their libraries as dependencies); lintian reports no error and no
#     warning on it; its programs, unpacked with dpkg-deb into a temporary
#     root, convert the bundled sample into the same files as the build's.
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
usr/share/doc/gorv/changelog.gz
usr/share/doc/gorv/copyright
usr/share/man/man1/gorv.1.gz
usr/share/man/man1/gorvppm.1.gz"
override=usr/share/lintian/overrides/gorv
files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[ -n "$version" ] || problem "no project version in $build/CMakeCache.txt"
static=no
if [ "$(cache_value GORV_STATIC)" != OFF ] && [ "$(cache_value GORV_SANITIZE)" != ON ]; then static=yes; fi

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
  file="$stage/usr/share/man/man1/$page.1.gz"
  [ -f "$file" ] || continue
  warnings=$(man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || problem "man warns about $page.1: $warnings"
  text=$(MANWIDTH=80 man -E UTF-8 -l "$file" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "FILE NAMES" DIAGNOSTICS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || problem "$page.1 has no section $section"
  done
done

# The licence and the changelog, as installed.
copyright="$stage/usr/share/doc/gorv/copyright"
if [ -f "$copyright" ]; then
  grep -q "^Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)\$" "$copyright" ||
    problem "the copyright file lacks the licence's copyright line"
  grep -q "^ Permission is hereby granted, free of charge" "$copyright" ||
    problem "the copyright file lacks the licence"
fi
changelog="$stage/usr/share/doc/gorv/changelog.gz"
if [ -f "$changelog" ]; then
  newest=$(zcat "$changelog" | head -n 1)
  [ "$newest" = "gorv ($version) unstable; urgency=medium" ] ||
    problem "the changelog's newest entry is \"$newest\", the project's version $version"
fi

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
  if [ "$static" = yes ]; then
    [ -z "$(field Depends)" ] || problem "the package of static programs depends on: $(field Depends)"
  else
    grep -q libc6 <<<"$(field Depends)" || problem "the package of programs linked as usual depends on: $(field Depends)"
  fi
  [ -n "$(field Maintainer)" ] || problem "the package has no maintainer"
  [ "$(field Description | wc -l)" -ge 2 ] || problem "the package has no long description"

  root="$scratch/root"
  dpkg-deb -x "$deb" "$root"
  packaged=$(files_under "$root")
  expected_packaged=$expected_files
  [ "$static" = yes ] && expected_packaged=$(printf '%s\n%s\n' "$expected_files" "$override" | LC_ALL=C sort)
  [ "$packaged" = "$expected_packaged" ] || problem "the package holds:" $packaged

  # Debian's own checker: no error and no warning (an override counts only
  # where it is justified in the package itself).
  lintian_tags=$(lintian --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  grep -E '^[EW]: ' <<<"$lintian_tags" && problem "lintian reports errors or warnings on the package"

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
