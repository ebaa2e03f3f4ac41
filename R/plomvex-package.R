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
#' The moments come from \code{\link{roll_moments}} (rolling means and
#' covariances of a returns matrix or series) and \code{\link{roll_crossprod}}
#' (rolling \eqn{X^\top X}{X'X} and \eqn{X^\top y}{X'y}), and
#' \code{\link{roll_split}} spreads one long problem over the workers of a
#' \pkg{future} plan. The vignette "Rolling portfolios from daily returns"
#' (\code{vignette("rolling-portfolios", package = "plomvex")}) walks through
#' all of them on \code{EuStockMarkets}.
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
#' The work per date grows as \eqn{4^n}, so a call with many assets and many
#' dates is worth spreading over threads and processes.
#'
#' @section Dates with several optima:
#' Some dates have many optimal portfolios: two assets with the same returns
#' (an index and a fund that tracks it), a covariance of lower rank than the
#' number of assets (a window shorter than the number of assets, a factor
#' model without specific risk), an asset with zero variance that the
#' optimum leaves inside its bounds. They all have the same objective, and
#' which one the enumeration above keeps is decided by rounding in the last
#' bits. On such a date plomvex returns one of the optimal portfolios, by a
#' rule that depends on the date's data alone (never on the number of
#' threads or the other dates):
#' \itemize{
#'   \item where few combinations of active bounds can still reach the
#'     optimum, all of them are solved and the rule above picks among them
#'     (best objective, then the most inactive bounds);
#'   \item otherwise, the portfolio that a proximal active-set descent from
#'     equal weights reaches, moved along the directions in which the
#'     objective is flat until weights meet their bounds and the remaining
#'     free weights determine it; it is returned only once its objective is
#'     proved within \eqn{10^{-10}}{1e-10} (relative) of the least one.
#' }
#' Dates with a single, clear optimum give exactly the enumeration's answer,
#' and exact ties between equal means keep the rule above: with total 1 and
#' bounds [0, 1], means (1, 1) give weights (1, 0) and means (0, 0) give
#' (0, 1).
#'
#' @section Threads:
#' Dates are solved in parallel with RcppParallel, by default on all cores.
#' Results do not depend on the number of threads. RcppParallel reads its
#' settings from environment variables at every call, so they can be changed
#' between calls:
#' \describe{
#'   \item{\code{RCPP_PARALLEL_NUM_THREADS}}{the number of threads. Set it
#'     from R with \code{RcppParallel::setThreadOptions(numThreads = k)};
#'     \code{setThreadOptions()} with no arguments (\code{"auto"}) unsets it
#'     and goes back to all cores
#'     (\code{RcppParallel::defaultNumThreads()}).}
#'   \item{\code{RCPP_PARALLEL_STACK_SIZE}}{the stack size of each thread, set
#'     with \code{setThreadOptions(stackSize = )}; the default is ample.}
#'   \item{\code{RCPP_PARALLEL_GRAIN_SIZE}}{the smallest number of dates one
#'     task takes. By default about an eighth of each thread's share of the
#'     dates, so that cheap dates are not spread one by one.}
#'   \item{\code{RCPP_PARALLEL_BACKEND}}{\code{"tbb"} (the default) or
#'     \code{"tinythread"}; an unknown value prints a notice and falls back
#'     to the default.}
#' }
#' Variables set in the shell before R starts, for instance
#' \code{RCPP_PARALLEL_NUM_THREADS=2 Rscript script.R}, work the same way.
#' When several R processes share a machine (parallel workers, a batch
#' scheduler), give each one thread, or the number of cores it was allotted,
#' so that the processes do not compete for the same cores;
#' \code{\link{roll_split}} does this for the workers of a \pkg{future} plan.
#'
#' @section Interrupts and progress:
#' A call can be stopped with Ctrl-C (Esc in the R GUIs), on one thread or
#' many: the threads stop within a moment (a date whose search is long stops
#' within it), and R sees its usual interrupt, which
#' \code{tryCatch(..., interrupt = )} catches. Nothing is returned of the
#' dates already solved, and the next call works as always.
#'
#' Long calls report their progress through \pkg{progressr}, shown the way
#' \code{progressr::handlers()} says and only when asked for: inside
#' \code{progressr::with_progress()}, or everywhere after
#' \code{progressr::handlers(global = TRUE)}. Such a call solves its dates
#' in blocks of about half a second, one block after the other, and reports
#' each; the result is identical to that of one call. A call that would end
#' within half a second shows no progress. Without a handler, or with
#' \code{options(progressr.enable = FALSE)} (progressr's default outside
#' interactive sessions), calls run exactly as before. \code{\link{roll_split}}
#' reports each block as a worker finishes it.
#'
#' @examples
#' # A progress bar while a call runs (shown for calls longer than about
#' # half a second; progressr must be enabled in a script).
#' if (requireNamespace("progressr", quietly = TRUE)) {
#'   returns <- diff(log(EuStockMarkets))
#'   moments <- roll_moments(returns, width = 250)
#'   weights <- progressr::with_progress(
#'     roll_max_utility(moments$mu, moments$sigma, lambda = 25))
#' }
#'
#' # One thread for the calls that follow, then back to the earlier setting.
#' old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS")
#' RcppParallel::setThreadOptions(numThreads = 1)
#' Sys.getenv("RCPP_PARALLEL_NUM_THREADS")
#' if (nzchar(old)) {
#'   Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old)
#' } else {
#'   RcppParallel::setThreadOptions()
#' }
#' @keywords internal
#' @useDynLib plomvex, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
"_PACKAGE"
