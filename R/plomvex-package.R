#' plomvex: exact rolling constrained portfolio optimisation
#'
#' For every date of a series of rolling moment estimates, plomvex solves one
#' small constrained problem and returns one weight vector per date:
#' \itemize{
#'   \item \code{\link{roll_max_mean}}: maximum expected mean;
#'   \item \code{\link{roll_min_var}}: minimum variance, optionally with a
#'     per-date minimum mean;
#'   \item \code{\link{roll_max_utility}}: maximum mean-variance utility;
#'   \item \code{\link{roll_min_rss}}: constrained least squares from window
#'     cross-products (returns-based style analysis with the defaults).
#' }
#' In every problem the weights sum to \code{total} and each lies in
#' \code{[lower, upper]}; there may be 1 to 14 assets.
#'
#' @section How each date is solved:
#' Each date is solved exactly, without an iterative optimiser: every
#' combination of active bounds (\eqn{4^n} of them for \eqn{n} assets) gives
#' a bordered (KKT) linear system; systems that cannot be solved reliably are
#' skipped, solutions that leave the box (by more than
#' \eqn{2^{-26}}{2^-26}) are discarded, and the feasible solution with the best
#' objective is kept. Of solutions with equal objective, the one from the
#' combination with the most inactive bounds (largest bit mask) wins. A date
#' with no feasible solution, or with NA in its data, gives a row of NA.
#'
#' @section Threads:
#' Dates are solved in parallel with RcppParallel. The number of threads is
#' set with \code{RcppParallel::setThreadOptions(numThreads = k)} or the
#' environment variable \code{RCPP_PARALLEL_NUM_THREADS}; results do not depend
#' on it.
#'
#' @keywords internal
#' @useDynLib plomvex, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
#' @importFrom RcppArmadillo armadillo_version
"_PACKAGE"
