#!/usr/bin/env bash
# R CMD check --as-cran --no-manual on the built tarball, run on a copy of the
# working tree in a fresh temporary directory so the tree gets no build
# products. The check wants pandoc (to build the vignette) and qpdf (to
# inspect the vignette's output); where apt-get is available they are
# installed when missing. Without pandoc the vignette is neither built nor
# checked; without qpdf --as-cran gives a warning.
set -uo pipefail
cd "$(dirname "$0")/.."
# Run from make, MAKEFLAGS names the parent's job-server pipes, which are not
# open in the compilers R starts: keep the -j flag and drop the pipes.
MAKEFLAGS=$(printf '%s' "${MAKEFLAGS:-}" |
  sed -E 's/ *--jobserver-(auth|fds)=[^ ]*//g')
export MAKEFLAGS

missing=""
for tool in pandoc qpdf; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ] && command -v apt-get >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "check: installing$missing"
  $sudo apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
      --no-install-recommends $missing >/dev/null ||
    echo "check: could not install$missing, going on without"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/plomvex-check.XXXXXX")
mkdir "$dir/plomvex"
tar --exclude=./.git --exclude=./.lib --exclude=./out --exclude='*.o' \
  --exclude='*.so' --exclude='*.Rcheck' --exclude='*.tar.gz' -cf - . |
  tar -C "$dir/plomvex" -xf -
cd "$dir"

build_flags=""
check_flags=""
if ! command -v pandoc >/dev/null 2>&1; then
  echo "check: pandoc not found, the vignette is not built"
  build_flags="--no-build-vignettes"
  check_flags="--ignore-vignettes"
fi

R CMD build $build_flags plomvex || exit 1
# No network calls to CRAN for the incoming checks.
_R_CHECK_CRAN_INCOMING_REMOTE_=false \
  R CMD check --as-cran --no-manual $check_flags plomvex_*.tar.gz
status=$?
echo "check: results in $dir/plomvex.Rcheck"
exit $status
