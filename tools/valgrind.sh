#!/usr/bin/env bash
# `make valgrind`: the test suite under valgrind's memcheck, against the
# package built in ./.lib. Any memcheck error makes the run fail. The
# differential tests against the plain-R reference spend nearly all their
# time in R code and take very long under valgrind; PLOMVEX_TEST_FILTER (a
# regular expression on test file names, as in tools/run-tests.R) narrows
# the run, for example PLOMVEX_TEST_FILTER='fuzz|peers'.
set -euo pipefail
cd "$(dirname "$0")/.."
R_LIBS="$PWD/.lib" R -d "valgrind --error-exitcode=1 --leak-check=no --track-origins=yes --num-callers=30" \
  --vanilla --no-echo -f tools/run-tests.R
