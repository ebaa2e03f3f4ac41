#!/usr/bin/env bash
# `make sanitize`: builds the package with AddressSanitizer and
# UndefinedBehaviorSanitizer from a copy of the tree into a library of its own
# (so instrumented objects never meet the normal build in ./.lib), then runs
# the whole test suite against it. R itself is not instrumented, so the ASan
# runtime is preloaded; R's own allocations are not leak-checked.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${PLOMVEX_SANITIZE_DIR:-${TMPDIR:-/tmp}/plomvex-sanitize}
rm -rf "$dir"
mkdir -p "$dir/src" "$dir/lib"
tar --exclude=./.git --exclude=./.lib --exclude=./out --exclude='*.o' \
  --exclude='*.so' --exclude='*.Rcheck' --exclude='*.tar.gz' -cf - . |
  tar -C "$dir/src" -xf -

flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer"
cat >"$dir/Makevars" <<MAKEVARS
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS

# The loading test of the install would run without the preloaded runtime.
echo "sanitize: building into $dir/lib"
R_MAKEVARS_USER="$dir/Makevars" MAKEFLAGS=-j2 \
  R CMD INSTALL --preclean --no-test-load -l "$dir/lib" "$dir/src" \
  >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; exit 1; }
grep -q -- "-fsanitize=address,undefined" "$dir/install.log" ||
  { echo "sanitize: the sanitizer flags did not reach the compiler"; exit 1; }

echo "sanitize: running the test suite"
cd "$dir/src"
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  R_LIBS="$dir/lib" Rscript --vanilla tools/run-tests.R
