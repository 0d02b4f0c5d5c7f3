#!/usr/bin/env bash
# The floors of src/: a file may include its own module's header and files
# of its own floor or below, never one above; the includes form no circle;
# and the inflate engine includes nothing of ours but its own header (its
# port is all it knows of the converter). The framing stands below the rows
# and their pipe, so that it frames streams without knowing what they feed. Every file of src/ must have a
# floor here, so a new module is placed on purpose. Every call to the
# operating system goes through the platform layer: outside its files
# (platform.h and its implementations) a file includes the C++ standard
# library's headers and the compiler's intrinsics only, never a system
# header (<unistd.h>, <fcntl.h>, <signal.h>, <sys/...>, <windows.h>,
# <io.h>, ...), and calls none of the POSIX functions that the standard
# headers declare as well.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A floor=(
  [gorv]=1 [diagnostics]=1 [progress]=1 [crc32]=1 [inflate]=1 [parinflate]=1 [filters]=1 [exif]=1 [transparency]=1 [rowform]=1
  [streams]=1 [workdir]=1 [platform]=1 [platform_posix]=1 [platform_win32]=1
  [chunkio]=2 [tempfile]=2 [output]=2
  [framing]=3
  [rows]=4 [rowpipe]=4 [pipeline]=4 [stores]=4
  [imagedata]=5
  [reader]=6 [tiff]=6 [ppm]=6
  [driver]=7 [main_gorv]=8 [main_gorvppm]=8
)

failed=0
edges=""
for file in *.h *.cpp; do
  module=${file%.*}
  if [ -z "${floor[$module]:-}" ]; then
    echo "src/$file: no floor given in tests/check_layers.sh"
    failed=1
    continue
  fi
  while read -r included; do
    other=${included%.*}
    if [ -z "${floor[$other]:-}" ]; then
      echo "src/$file includes \"$included\", which is not a module of src/"
      failed=1
    elif [ "${floor[$other]}" -gt "${floor[$module]}" ]; then
      echo "src/$file (floor ${floor[$module]}) includes $included (floor ${floor[$other]})"
      failed=1
    elif [ "$module" = inflate ] && [ "$other" != inflate ]; then
      echo "src/$file includes $included: the engine knows only its own port"
      failed=1
    fi
    [ "$other" != "$module" ] && edges="$edges$module $other"$'\n'
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done

# System headers and calls only in the platform layer's files. A standard
# header is a bare name (<cstdio>, <atomic>); the x86 intrinsics' headers
# (<emmintrin.h>, ...) are the compiler's own, used behind their guards.
posix_calls='\b(fileno|fdopen|flockfile|funlockfile|ftrylockfile|strdup|strndup|memmem|fseeko|ftello|getpid|isatty|popen|pclose|fsync|_fileno|_fdopen|_wfopen|_fseeki64|_ftelli64)[[:space:]]*\('
for file in *.h *.cpp; do
  case "$file" in platform.h | platform_*.cpp) continue ;; esac
  while read -r header; do
    case "$header" in
      *[!a-z_]*) case "$header" in *intrin.h) ;; *)
        echo "src/$file includes <$header>: system calls go through the platform layer (platform.h)"
        failed=1 ;; esac ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$file")
  # Comments aside: a line's code up to any "//".
  if sed 's|//.*||' "$file" | grep -nE "$posix_calls" >/tmp/check_layers_calls.$$; then
    sed "s|^|src/$file:|; s|\$| (a system call outside the platform layer)|" /tmp/check_layers_calls.$$
    failed=1
  fi
  rm -f /tmp/check_layers_calls.$$
done

# tsort names the modules of any circle on standard error.
if ! printf '%s' "$edges" | tsort >/dev/null 2>/tmp/check_layers.$$; then
  echo "the includes of src/ form a circle:"
  cat /tmp/check_layers.$$
  failed=1
fi
rm -f /tmp/check_layers.$$

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "src/: every include goes down or level, without a circle; system headers and calls only in the platform layer"
