#' Rolling means and covariances of returns
#'
#' Turns a series of returns into the rolling moments that
#' \code{\link{roll_max_mean}}, \code{\link{roll_min_var}} and
#' \code{\link{roll_max_utility}} take: for every date \eqn{t} the mean
#' vector and the sample covariance matrix of the \code{width} rows that end
#' at \eqn{t},
#' \deqn{\mu_t = \frac{1}{k} \sum_{s = t - k + 1}^{t} x_s, \qquad
#'   \Sigma_t = \frac{1}{k - 1} \sum_{s = t - k + 1}^{t}
#'   (x_s - \mu_t)(x_s - \mu_t)^\top,}{mu_t = mean of x[(t - k + 1):t, ],
#'   Sigma_t = cov(x[(t - k + 1):t, ]),}
#' with \eqn{k} = \code{width}; this is \code{colMeans()} and \code{cov()} of
#' each window.
#'
#' The window sums come from cumulative sums restarted every \code{width} rows
#' (a prefix sum within one block plus a suffix sum within the block before),
#' so no R loop runs over the windows, every window sum adds at most
#' \code{width} terms, and a missing value only spoils the windows that
#' contain it. Columns are centred on their overall means first, which keeps
#' the covariances accurate when the means are large next to the spread.
#'
#' @param x returns: a numeric matrix (one row per date, one column per
#'   asset), an \code{xts}, \code{zoo} or \code{ts} matrix, a data frame of
#'   numeric columns, or a numeric vector for one asset.
#' @param width the number of rows in each window, at least 2.
#' @return A list with
#'   \item{mu}{a matrix of rolling means with the dimensions of \code{x}. It
#'     keeps the attributes of \code{x} (dimnames; the index and class of an
#'     \code{xts}, \code{zoo} or \code{ts} matrix), so the weights computed
#'     from it are labelled by date.}
#'   \item{sigma}{an array of rolling covariance matrices with extents
#'     \code{(n, n, n_rows)}; the column names of \code{x} name its first two
#'     extents.}
#'   The first \code{width - 1} rows of \code{mu} and slices of \code{sigma}
#'   are NA (the window is not yet full), and so is every window that holds
#'   an NA. The routines turn such rows into rows of NA weights.
#' @seealso \code{\link{roll_crossprod}} for the cross-products that
#'   \code{\link{roll_min_rss}} takes.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' moments <- roll_moments(returns, width = 250)
#' dim(moments$sigma)
#' last <- nrow(returns)
#' all.equal(moments$sigma[, , last], cov(returns[(last - 249):last, ]))
#' weights <- roll_min_var(moments$sigma[, , seq(250, last, by = 200)])
#' weights
#' @export
roll_moments <- function(x, width) {
  values <- as_returns(x)
  width <- check_width(width)
  n_rows <- nrow(values)
  n <- ncol(values)

  centre <- colMeans(values, na.rm = TRUE)
  centre[!is.finite(centre)] <- 0
  centred <- values - rep(centre, each = n_rows)

  # One column per pair i <= j of the upper triangle.
  pair_i <- sequence(seq_len(n))
  pair_j <- rep(seq_len(n), seq_len(n))
  sums <- window_sums(cbind(centred, centred[, pair_i, drop = FALSE] *
                                       centred[, pair_j, drop = FALSE]),
                      width)
  first <- sums[, seq_len(n), drop = FALSE]
  second <- sums[, n + seq_along(pair_i), drop = FALSE]

  mu <- first / width + rep(centre, each = n_rows)
  pair_cov <- (second - first[, pair_i, drop = FALSE] *
                 first[, pair_j, drop = FALSE] / width) / (width - 1)

  # Fill both triangles of every slice: entry (i, j) and (j, i) of slice t
  # sit at (t - 1) n^2 + (j - 1) n + i and (t - 1) n^2 + (i - 1) n + j.
  sigma <- matrix(0, n * n, n_rows)
  pair_cov <- t(pair_cov)
  sigma[(pair_j - 1L) * n + pair_i, ] <- pair_cov
  sigma[(pair_i - 1L) * n + pair_j, ] <- pair_cov
  asset_names <- colnames(values)
  sigma <- array(sigma, c(n, n, n_rows),
                 dimnames = if (!is.null(asset_names))
                   list(asset_names, asset_names, NULL))

  list(mu = relabel(mu, x, values), sigma = sigma)
}

#' Rolling cross-products for a constrained regression
#'
#' Turns regressors \code{x} and a response \code{y} into the moving-window
#' cross-products that \code{\link{roll_min_rss}} takes: for every date
#' \eqn{t} the sums over the \code{width} rows that end at \eqn{t},
#' \deqn{X_t^\top X_t = \sum_{s = t - k + 1}^{t} x_s x_s^\top, \qquad
#'   X_t^\top y_t = \sum_{s = t - k + 1}^{t} x_s y_s,}{X'X = crossprod(x[w, ]),
#'   X'y = crossprod(x[w, ], y[w]) with w = (t - k + 1):t,}
#' with \eqn{k} = \code{width}: \code{crossprod()} of each window, without
#' centring (the regression has no intercept). To regress one column of a
#' returns matrix on the others, pass the others as \code{x} and that column
#' as \code{y}.
#'
#' The sums are formed like those of \code{\link{roll_moments}}: cumulative
#' sums restarted every \code{width} rows, with no R loop over the windows.
#'
#' @param x regressors: a numeric matrix (one row per date, one column per
#'   regressor), an \code{xts}, \code{zoo} or \code{ts} matrix, a data frame
#'   or, for one regressor, a numeric vector.
#' @param y the response: a numeric vector, or a one-column matrix or series,
#'   with one value per row of \code{x}.
#' @inheritParams roll_moments
#' @return A list with
#'   \item{xx}{an array with extents \code{(n, n, n_rows)}; slice \eqn{t} is
#'     \eqn{X_t^\top X_t}, and the column names of \code{x} name its first
#'     two extents.}
#'   \item{xy}{an array with extents \code{(n, 1, n_rows)}; slice \eqn{t} is
#'     \eqn{X_t^\top y_t}.}
#'   Slices before the window fills, and of windows that hold an NA, are NA.
#' @seealso \code{\link{roll_moments}}
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' cross <- roll_crossprod(returns[, c("SMI", "CAC", "FTSE")],
#'                         returns[, "DAX"], width = 250)
#' dates <- seq(250, nrow(returns), by = 200)
#' # DAX as a mix of the other three indices, window by window
#' roll_min_rss(cross$xx[, , dates], cross$xy[, , dates, drop = FALSE])
#' @export
roll_crossprod <- function(x, y, width) {
  values <- as_returns(x)
  width <- check_width(width)
  response <- as_returns(y, "y")
  if (ncol(response) != 1L || nrow(response) != nrow(values)) {
    stop("'y' must hold one value per row of 'x'", call. = FALSE)
  }
  n_rows <- nrow(values)
  n <- ncol(values)

  pair_i <- sequence(seq_len(n))
  pair_j <- rep(seq_len(n), seq_len(n))
  sums <- t(window_sums(cbind(values[, pair_i, drop = FALSE] *
                                values[, pair_j, drop = FALSE],
                              values * response[, 1L]),
                        width))

  xx <- matrix(0, n * n, n_rows)
  pairs <- seq_along(pair_i)
  xx[(pair_j - 1L) * n + pair_i, ] <- sums[pairs, , drop = FALSE]
  xx[(pair_i - 1L) * n + pair_j, ] <- sums[pairs, , drop = FALSE]
  x_names <- colnames(values)
  y_name <- colnames(response)
  xx <- array(xx, c(n, n, n_rows),
              dimnames = if (!is.null(x_names)) list(x_names, x_names, NULL))
  xy <- array(sums[length(pairs) + seq_len(n), , drop = FALSE],
              c(n, 1L, n_rows))
  if (!is.null(x_names) || !is.null(y_name)) {
    dimnames(xy) <- list(x_names, y_name, NULL)
  }
  list(xx = xx, xy = xy)
}

# Sums of the `width` rows ending at each row of the matrix `z`, NA for the
# first width - 1 rows. The rows are cut into blocks of `width`; a window
# ending at position p of block b is the prefix 1..p of block b plus the
# suffix p+1..width of block b - 1, and both come from cumulative sums within
# blocks, so every sum has at most `width` terms and an NA reaches only the
# windows that contain it.
window_sums <- function(z, width) {
  n_rows <- nrow(z)
  n_cols <- ncol(z)
  out <- matrix(NA_real_, n_rows, n_cols)
  if (n_rows < width || n_cols == 0L) {
    return(out)
  }
  n_blocks <- (n_rows + width - 1L) %/% width
  padded <- matrix(0, n_blocks * width, n_cols)
  padded[seq_len(n_rows), ] <- z
  dim(padded) <- c(width, n_blocks * n_cols)
  prefix <- matrix(apply(padded, 2L, cumsum), width)
  suffix <- matrix(apply(padded[width:1, , drop = FALSE], 2L, cumsum),
                   width)[width:1, , drop = FALSE]
  # A row of zeros below each block's suffix sums stands for the empty suffix
  # of a window that is exactly one block.
  suffix <- rbind(suffix, 0)

  rows <- width:n_rows
  block <- (rows - 1L) %/% width
  position <- (rows - 1L) %% width + 1L
  column_offset <- rep((seq_len(n_cols) - 1L) * n_blocks, each = length(rows))
  prefix_at <- cbind(position, block + 1L + column_offset)
  # Windows that are exactly block b take no suffix: point them at the zero
  # row of any block (the block itself will do).
  previous <- ifelse(position == width, block + 1L, block)
  suffix_at <- cbind(ifelse(position == width, width + 1L, position + 1L),
                     previous + column_offset)
  out[rows, ] <- prefix[prefix_at] + suffix[suffix_at]
  out
}

# The numeric matrix behind a returns argument, with its column names.
as_returns <- function(x, name = "x") {
  if (is.data.frame(x)) {
    x <- as.matrix(x)
  }
  if (!is.numeric(x) && !is.logical(x)) {
    stop(sprintf("'%s' must be numeric", name), call. = FALSE)
  }
  if (is.null(dim(x))) {
    x <- matrix(x, ncol = 1L)
  }
  if (length(dim(x)) != 2L) {
    stop(sprintf("'%s' must be a matrix or a vector", name), call. = FALSE)
  }
  values <- matrix(as.double(x), nrow(x), ncol(x))
  colnames(values) <- colnames(x)
  values
}

check_width <- function(width) {
  if (!is.numeric(width) || length(width) != 1L || is.na(width) ||
      width < 2 || width != round(width)) {
    stop("'width' must be a whole number of at least 2", call. = FALSE)
  }
  as.integer(width)
}

# `mu` with the attributes of the returns `x` it came from: dimnames, and the
# index and class of a time series. A data frame gives a plain matrix with its
# row and column names, a named vector a one-column matrix with row names, and
# a univariate "ts" stays a "ts".
relabel <- function(mu, x, values) {
  if (is.matrix(x) && !is.data.frame(x)) {
    attributes(mu) <- attributes(x)
  } else if (is.data.frame(x)) {
    dimnames(mu) <- list(row.names(x), colnames(values))
  } else if (!is.null(stats::tsp(x))) {
    attr(mu, "tsp") <- stats::tsp(x)
    class(mu) <- "ts"
  } else if (!is.null(names(x))) {
    dimnames(mu) <- list(names(x), NULL)
  }
  mu
}
