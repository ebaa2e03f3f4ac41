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

  results <- if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(pieces, solve_block, fun = fun,
                                threads = threads, future.seed = NULL)
  } else {
    lapply(pieces, solve_block, fun = fun, threads = threads)
  }
  bind_blocks(results, args, n_rows)
}

# Runs `fun` on one block with `threads` RcppParallel threads (what
# RcppParallel::setThreadOptions() sets), then restores the setting.
solve_block <- function(args, fun, threads) {
  if (!is.null(threads)) {
    old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = as.integer(threads))
    on.exit(if (is.na(old)) {
      Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
    } else {
      Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old)
    })
  }
  do.call(fun, args)
}

# The number of dates of the first argument: the last extent of an array,
# the rows of a matrix, the length of a vector.
count_dates <- function(x) {
  d <- dim(x)
  n <- if (length(d) == 3L) d[3L] else if (length(d) == 2L) d[1L] else length(x)
  if (n < 1L) {
    stop("the first argument of 'fun' must hold at least one date",
         call. = FALSE)
  }
  n
}

# The block `rows` of an argument that has one entry per date; any other
# argument unchanged. Rows of a time series stay a time series of the same
# class, so the block's result is labelled like the whole one.
take_dates <- function(x, rows, n_rows) {
  d <- dim(x)
  if (length(d) == 3L && d[3L] == n_rows) {
    return(x[, , rows, drop = FALSE])
  }
  if (length(d) == 2L && d[1L] == n_rows) {
    if (inherits(x, "zoo")) {
      return(x[rows, , drop = FALSE])
    }
    if (inherits(x, "ts")) {
      times <- stats::time(x)
      block <- unclass(x)[rows, , drop = FALSE]
      attr(block, "tsp") <- c(times[rows[1L]], times[rows[length(rows)]],
                              stats::frequency(x))
      class(block) <- class(x)
      return(block)
    }
    return(x[rows, , drop = FALSE])
  }
  if (is.null(d) && is.atomic(x) && n_rows > 1L && length(x) == n_rows) {
    return(x[rows])
  }
  x
}

# Stacks the blocks' results. A plain matrix keeps the row and column names
# of its blocks. When the blocks came back as time series, the whole series
# lends its labels: the same attributes the routines copy from `mu`.
bind_blocks <- function(results, args, n_rows) {
  if (length(results) == 1L) {
    return(results[[1L]])
  }
  values <- do.call(rbind, lapply(results, function(block) {
    plain <- unclass(block)
    attributes(plain) <- NULL
    dim(plain) <- dim(block)
    dimnames(plain) <- dimnames(block)
    plain
  }))
  if (!inherits(results[[1L]], c("ts", "zoo"))) {
    return(values)
  }
  series <- Filter(function(x) length(dim(x)) == 2L && nrow(x) == n_rows &&
                     inherits(x, c("ts", "zoo")), args)
  if (length(series) == 0L) {
    return(values)
  }
  labels <- c("dimnames", "index", ".indexCLASS", ".indexTZ", "tclass",
              "tzone", "tsp", "class")
  for (name in labels) {
    attr(values, name) <- attr(series[[1L]], name, exact = TRUE)
  }
  values
}
