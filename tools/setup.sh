#!/usr/bin/env bash
# Installs what building, testing and the demo need, and nothing that is
# already there: R and the R packages come from the system's package manager
# where it is apt-get (Debian, Ubuntu), from CRAN through install.packages()
# elsewhere.
set -euo pipefail

r_packages="Rcpp RcppArmadillo RcppParallel data.table testthat xts zoo quadprog future future.apply progressr callr bench knitr rmarkdown roxygen2 timeSeries"

missing_packages() {
  Rscript --vanilla -e '
    wanted <- commandArgs(TRUE)
    have <- vapply(wanted, requireNamespace, logical(1), quietly = TRUE)
    cat(wanted[!have])' $r_packages 2>/dev/null
}

if command -v Rscript >/dev/null 2>&1; then
  missing=$(missing_packages)
  [ -z "$missing" ] && exit 0
else
  missing=$r_packages
fi

if command -v apt-get >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  debs="r-base-dev"
  for p in $missing; do
    debs="$debs r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"
  done
  echo "setup: installing $debs"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $debs >/dev/null
else
  command -v Rscript >/dev/null 2>&1 || { echo "setup: please install R (>= 3.5) first" >&2; exit 1; }
  echo "setup: installing from CRAN: $missing"
  Rscript --vanilla -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org")' $missing
fi

still=$(missing_packages)
if [ -n "$still" ]; then
  echo "setup: still missing R packages: $still" >&2
  exit 1
fi
