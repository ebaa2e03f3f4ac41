#' Split one rolling problem across parallel workers
#'
#' Every date of a rolling problem is solved on its own moments, so the dates
#' of one long call can be cut into blocks, solved on different workers and
#' stacked again. \code{roll_split()} does that with the workers of the
#' current \pkg{future} plan: it cuts the per-date arguments of \code{fun}
#' into \code{chunks} blocks of consecutive dates, solves each block with
#' \code{future.apply::future_lapply()} and binds the blocks in order. The
#' result is identical to \code{fun(...)}, labels included.
#'
#' An argument is cut by date when it has one entry per date: the rows of a
#' matrix (\code{mu}), the last extent of an array with three extents
#' (\code{sigma}, \code{xx}, \code{xy}), or the elements of a vector with one
#' value per date (\code{target}, a vector of variances for one asset). The
#' number of dates is taken from the first argument; scalars such as
#' \code{total} or \code{lambda} go to every block unchanged.
#'
#' The plan decides where the blocks run: \code{future::plan(multisession,
#' workers = 4)} on this machine, a \code{cluster} plan across machines, or
#' a scheduler-backed plan (\pkg{future.batchtools}) on a compute cluster,
#' with the same call. Each block runs with \code{threads} RcppParallel
#' threads (one by default), so \eqn{k} workers on \eqn{k} cores do not start
#' \eqn{k} threads each. Without \pkg{future.apply} the blocks run one after
#' the other in this session.
#'
#' Inside \code{progressr::with_progress()} (or with \pkg{progressr}'s
#' global handler), each block reports its dates when it is done, from
#' whichever worker ran it; the routines within the blocks report nothing
#' of their own.
#'
#' @param fun one of \code{\link{roll_max_mean}}, \code{\link{roll_min_var}},
#'   \code{\link{roll_max_utility}}, \code{\link{roll_min_rss}}, or a function
#'   that takes the same per-date arguments and returns one row per date.
#' @param ... the arguments of \code{fun}, by position or by name.
#' @param chunks the number of blocks; by default the number of workers of
#'   the current plan (\code{future::nbrOfWorkers()}). Never more than the
#'   number of dates.
#' @param threads the number of RcppParallel threads for each block, set
#'   through the variable \code{RCPP_PARALLEL_NUM_THREADS} while the block
#'   runs and restored afterwards; \code{NULL} leaves the workers' settings
#'   alone.
#' @return What \code{fun(...)} returns: the matrix with one row per date,
#'   with the same dimnames and, when \code{fun} labels it from a time-series
#'   \code{mu}, the same index and class.
#' @seealso \link{plomvex-package} for thread control within one process.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' moments <- roll_moments(returns[1:400, ], width = 250)
#' # Two blocks, run in this session under the default sequential plan; with
#' # future::plan(future::multisession, workers = 2) they run in parallel.
#' split_weights <- roll_split(roll_max_utility, moments$mu, moments$sigma,
#'                             lambda = 5, chunks = 2)
#' identical(split_weights,
#'           roll_max_utility(moments$mu, moments$sigma, lambda = 5))
#' @export
roll_split <- function(fun, ..., chunks = NULL, threads = 1L) {
  fun <- match.fun(fun)
  args <- list(...)
  if (length(args) == 0L) {
    stop("'...' must hold the arguments of 'fun'", call. = FALSE)
  }
  # An Rmetrics "timeSeries" is cut as its plain numbers, and the stacked
  # weights get its dates back, as the routines themselves do.
  series <- Filter(is_s4_series, args)
  args[] <- lapply(args, function(x) if (is_s4_series(x)) plain_series(x) else x)
  n_rows <- count_dates(args[[1L]])
  if (is.null(chunks)) {
    chunks <- if (requireNamespace("future", quietly = TRUE)) {
      future::nbrOfWorkers()
    } else {
      1L
    }
  }
  if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) ||
      chunks < 1) {
    stop("'chunks' must be a number of at least 1", call. = FALSE)
  }
  if (!is.null(threads) && (!is.numeric(threads) || length(threads) != 1L ||
                            is.na(threads) || threads < 1)) {
    stop("'threads' must be NULL or a number of at least 1", call. = FALSE)
  }
  chunks <- max(1L, min(floor(chunks), n_rows))
  blocks <- split(seq_len(n_rows),
                  ceiling(seq_len(n_rows) * chunks / n_rows))
  pieces <- lapply(blocks, function(rows) {
    lapply(args, take_dates, rows = rows, n_rows = n_rows)
  })
  names(pieces) <- NULL

  # Each finished block reports its dates, from whichever worker ran it.
  report <- if (progress_wanted()) progressr::progressor(steps = n_rows)

  results <- if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(pieces, solve_block, fun = fun,
                                threads = threads, report = report,
                                future.seed = NULL)
  } else {
    lapply(pieces, solve_block, fun = fun, threads = threads, report = report)
  }
  weights <- bind_blocks(results, args, n_rows)
  if (length(series) > 0L && is.matrix(weights) &&
      identical(dim(weights), dim(series[[1L]]@.Data))) {
    weights <- as_s4_series(weights, series[[1L]])
  }
  weights
}

# Runs `fun` on one block with `threads` RcppParallel threads (what
# RcppParallel::setThreadOptions() sets), then restores the setting. The
# block reports to the progressor `report`, when there is one, and `fun`
# itself reports nothing.
solve_block <- function(args, fun, threads, report = NULL) {
  if (!is.null(threads)) {
    old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = as.integer(threads))
    on.exit(if (is.na(old)) {
      Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
    } else {
      Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old)
    })
  }
  result <- without_progress(do.call(fun, args))
  if (!is.null(report)) {
    report(amount = dates_in(args[[1L]]))
  }
  result
}
