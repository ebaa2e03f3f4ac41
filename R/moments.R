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
#' The window sums come from \code{data.table::frollsum()}: one running sum
#' along the dates for every asset and every pair of assets, kept in long
#' double, that adds the date entering the window and takes out the one
#' leaving it, so no R loop runs over the dates or the windows. A window that
#' holds an NA sums to NA, so a missing value only spoils the windows that
#' contain it. Columns are centred on their overall means first (a column
#' with an infinite value on the mean of its finite values), which keeps the
#' covariances accurate when the means are large next to the spread.
#' Returns with infinite or NaN values, and platforms whose long double has
#' no more digits than double, take running sums in double restarted every
#' \code{width} rows instead (each window sum adds at most \code{width}
#' terms); there a window with an infinite value has infinite or NaN
#' entries.
#'
#' @param x returns: a numeric matrix (one row per date, one column per
#'   asset), an \code{xts}, \code{zoo} or \code{ts} matrix, an Rmetrics
#'   \code{timeSeries}, a data frame of numeric columns, or a numeric vector
#'   for one asset.
#' @param width the number of rows in each window, at least 2.
#' @return A list with
#'   \item{mu}{a matrix of rolling means with the dimensions of \code{x}. It
#'     keeps the attributes of \code{x} (dimnames; the index and class of an
#'     \code{xts}, \code{zoo} or \code{ts} matrix), so the weights computed
#'     from it are labelled by date. From a \code{timeSeries} it is a valid
#'     \code{timeSeries} with the same dates, and so are the weights.}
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

  centre <- centres(values)
  pairs <- upper_pairs(n)
  if (sums_in_long_double(values)) {
    # The window sums of the centred returns, then those of the products of
    # the pairs i <= j a group of pairs at a time, each group turned into
    # covariances before the next is formed: a collection set off meanwhile
    # finds the products and sums of the earlier groups free, where with all
    # of them alive it would go on to the older generations (5,000 x 14:
    # half as many full collections, bench/moments_gc.R). Each pair's second
    # moment less its first factor's sum times its second factor's mean.
    centred <- lapply(seq_len(n), function(i) values[, i] - centre[[i]])
    first <- rolling_sums(centred, width)
    mean <- lapply(first, `/`, width)
    covs <- unlist(lapply(pair_groups(length(pairs$i), n_rows), function(k) {
      i <- pairs$i[k]
      j <- pairs$j[k]
      second <- rolling_sums(.mapply(`*`, list(centred[i], centred[j]), NULL),
                             width)
      .mapply(function(second, first_i, mean_j) {
        (second - first_i * mean_j) / (width - 1)
      }, list(second, first[i], mean[j]), NULL)
    }), recursive = FALSE, use.names = FALSE)
    rm(centred, first)
    # rep.int() with a count per asset: rep(each = ) is several times slower.
    mu <- unlist(mean, use.names = FALSE) +
      rep.int(centre, rep.int(n_rows, n))
    dim(mu) <- c(n_rows, n)
    rm(mean)
    sigma <- do.call(rbind, covs[pairs$slot])
  } else {
    by_blocks <- moments_by_blocks(values, centre, pairs, width)
    sigma <- by_blocks$covs[pairs$slot, , drop = FALSE]
    mu <- t(by_blocks$mean + centre)
  }

  asset_names <- colnames(values)
  dim(sigma) <- c(n, n, n_rows)
  if (!is.null(asset_names)) {
    dimnames(sigma) <- list(asset_names, asset_names, NULL)
  }
  list(mu = relabel(mu, x, values), sigma = sigma)
}

# The window means (n x n_rows) and the covariances of the pairs i <= j
# (one row per pair) from running sums restarted every `width` rows, in
# double precision: for returns with infinite or NaN values, which these
# sums carry as they are, and where long double has no more digits than
# double.
moments_by_blocks <- function(values, centre, pairs, width) {
  n_rows <- nrow(values)
  n <- ncol(values)
  layout <- block_layout(n_rows, width)
  # One column per position, and a last row of ones.
  centred <- rbind(by_position(t(values) - centre, layout), 1)

  # The terms of one block: the n centred returns (each times the 1 of the
  # last row), then the products of the pairs i <= j of the upper triangle.
  n_pairs <- length(pairs$i)
  one <- n * layout$n_blocks + 1L
  left <- per_block(c(seq_len(n), pairs$i), n, layout$n_blocks)
  right <- per_block(c(rep(0L, n), pairs$j), n, layout$n_blocks)
  right[rep(seq_len(n), layout$n_blocks) +
          rep((seq_len(layout$n_blocks) - 1L) * (n + n_pairs),
              each = n)] <- one
  # From the sums of k blocks: the sums of the returns, and of the pairs.
  stride <- n + n_pairs
  finish <- lapply(c(layout$n_blocks - 1L, layout$n_blocks), function(k) {
    list(first = per_block(seq_len(n), stride, k),
         second = per_block(n + seq_len(n_pairs), stride, k))
  })

  first <- matrix(NA_real_, n, n_rows)
  second <- matrix(NA_real_, n_pairs, n_rows)
  window_sums(
    layout,
    function(p) {
      now <- centred[, p]
      now[left] * now[right]
    },
    function(dates, sums) {
      at <- finish[[length(dates) - layout$n_blocks + 2L]]
      first[, dates] <<- sums[at$first]
      second[, dates] <<- sums[at$second]
    })
  mean <- first / width
  list(mean = mean,
       covs = (second - first[pairs$i, , drop = FALSE] *
                 mean[pairs$j, , drop = FALSE]) / (width - 1))
}

# The overall mean of each column, on which the returns are centred. A
# column with an infinite value is centred on the mean of its finite values
# (centring it on 0 would leave windows far from 0 to cancel badly); one with
# none, on 0.
centres <- function(values) {
  centre <- colMeans(values, na.rm = TRUE)
  for (j in which(!is.finite(centre))) {
    finite <- values[is.finite(values[, j]), j]
    centre[[j]] <- if (length(finite)) mean(finite) else 0
  }
  centre
}

# data.table::frollsum() of a list of series, as a list.
rolling_sums <- function(series, width) {
  sums <- data.table::frollsum(series, width)
  if (is.list(sums)) sums else list(sums)
}

# The pairs 1..n_pairs in groups of about 65,536 values of n_rows each.
pair_groups <- function(n_pairs, n_rows) {
  size <- max(1L, 65536L %/% n_rows)
  split(seq_len(n_pairs), (seq_len(n_pairs) - 1L) %/% size)
}

# Whether data.table::frollsum() can give the window sums of `...` (numeric
# matrices): it keeps each series' running sum in long double, adding the
# date that enters and taking out the one that leaves. With 64 digits the
# rounding it carries along a series of a few thousand dates stays below that
# of a double sum of one window, unless earlier windows are far larger (a
# volatility that falls a hundredfold: about 1e-14 of the covariances). A
# window with an NA sums to NA. It turns an infinite or NaN value into NA,
# so such series keep the running sums in double that pass them on.
sums_in_long_double <- function(...) {
  if (!isTRUE(.Machine$longdouble.digits >= 64L)) {
    return(FALSE)
  }
  for (values in list(...)) {
    if (any(is.infinite(values)) || (anyNA(values) && any(is.nan(values)))) {
      return(FALSE)
    }
  }
  TRUE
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
#' The sums are formed like those of \code{\link{roll_moments}}: running sums
#' in long double along the dates, with no R loop over the windows.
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

  pairs <- upper_pairs(n)
  n_pairs <- length(pairs$i)
  if (sums_in_long_double(values, response)) {
    # The products of the pairs i <= j of regressors, then each regressor
    # times the response (the last of n + 1 series), one series each, their
    # window sums taken a group at a time as in roll_moments().
    across <- c(lapply(seq_len(n), function(i) values[, i]),
                list(response[, 1L]))
    left <- c(pairs$i, seq_len(n))
    right <- c(pairs$j, rep(n + 1L, n))
    sums <- unlist(lapply(pair_groups(length(left), n_rows), function(k) {
      rolling_sums(.mapply(`*`, list(across[left[k]], across[right[k]]),
                           NULL), width)
    }), recursive = FALSE, use.names = FALSE)
    rm(across)
    xx <- do.call(rbind, sums[pairs$slot])
    xy <- do.call(rbind, sums[n_pairs + seq_len(n)])
  } else {
    by_blocks <- crossprod_by_blocks(values, response, pairs, width)
    xx <- by_blocks$xx
    xy <- by_blocks$xy
  }

  dim(xx) <- c(n, n, n_rows)
  dim(xy) <- c(n, 1L, n_rows)
  x_names <- colnames(values)
  y_name <- colnames(response)
  if (!is.null(x_names)) {
    dimnames(xx) <- list(x_names, x_names, NULL)
  }
  if (!is.null(x_names) || !is.null(y_name)) {
    dimnames(xy) <- list(x_names, y_name, NULL)
  }
  list(xx = xx, xy = xy)
}

# X'X (one row per entry of the n x n matrix) and X'y by the running sums
# of moments_by_blocks().
crossprod_by_blocks <- function(values, response, pairs, width) {
  n_rows <- nrow(values)
  n <- ncol(values)
  layout <- block_layout(n_rows, width)
  across <- by_position(rbind(t(values), response[, 1L]), layout)
  # The terms of one block: the products of the pairs i <= j of regressors,
  # then each regressor times the response (the last of n + 1 series).
  n_pairs <- length(pairs$i)
  left <- per_block(c(pairs$i, seq_len(n)), n + 1L, layout$n_blocks)
  right <- per_block(c(pairs$j, rep(n + 1L, n)), n + 1L, layout$n_blocks)
  stride <- n_pairs + n
  finish <- lapply(c(layout$n_blocks - 1L, layout$n_blocks), function(k) {
    list(xx = per_block(pairs$slot, stride, k),
         xy = per_block(n_pairs + seq_len(n), stride, k))
  })

  xx <- matrix(NA_real_, n * n, n_rows)
  xy <- matrix(NA_real_, n, n_rows)
  window_sums(
    layout,
    function(p) {
      now <- across[, p]
      now[left] * now[right]
    },
    function(dates, sums) {
      at <- finish[[length(dates) - layout$n_blocks + 2L]]
      xx[, dates] <<- sums[at$xx]
      xy[, dates] <<- sums[at$xy]
    })
  list(xx = xx, xy = xy)
}

# The pairs i <= j of n assets, column by column of the upper triangle, and
# for each entry (i, j) of an n x n matrix, in column-major order, the pair
# it reads.
upper_pairs <- function(n) {
  i <- sequence(seq_len(n))
  j <- rep(seq_len(n), seq_len(n))
  slot <- integer(n * n)
  slot[(j - 1L) * n + i] <- seq_along(i)
  slot[(i - 1L) * n + j] <- seq_along(i)
  list(i = i, j = j, slot = slot)
}

# Window sums cut the dates into blocks of `width`: the window ending at
# position p of block b is the prefix 1..p of block b plus the suffix
# p+1..width of block b - 1. Both are running sums that restart at every
# block, so every window sum adds at most `width` terms (no rounding is
# carried along the whole series) and an NA reaches only the windows that
# contain it. The running sums step through the positions of a block, each
# step one vector operation over every series of every block, so the dates
# are kept position by position: date (b - 1) width + p goes to column
# b + n_blocks (p - 1), after padding the last block with zeros.
block_layout <- function(n_rows, width) {
  n_blocks <- max(1L, (n_rows + width - 1L) %/% width)
  list(width = width, n_rows = n_rows, n_blocks = n_blocks,
       order = as.vector(t(matrix(seq_len(n_blocks * width), width,
                                  n_blocks))))
}

# The matrix `z` (one row per series, one column per date) padded and put in
# the order of `layout`, then read as one column per position: column p
# holds position p of block 1, of block 2, ..., each a column of `z`.
by_position <- function(z, layout) {
  padding <- length(layout$order) - layout$n_rows
  if (padding > 0L) {
    z <- cbind(z, matrix(0, nrow(z), padding))
  }
  z <- z[, layout$order, drop = FALSE]
  dim(z) <- c(length(z) / layout$width, layout$width)
  z
}

# The indices `index` of one block's `stride` entries, repeated for each of
# `blocks` blocks laid one after the other (an index of 0 stays 0).
per_block <- function(index, stride, blocks) {
  offset <- rep((seq_len(blocks) - 1L) * stride, each = length(index))
  as.integer(rep(index, blocks) + offset * (rep(index, blocks) > 0L))
}

# Sums over the `width` dates that end at every date, position by position.
# `terms(p)` gives the terms of position p: one vector holding the terms of
# every series for block 1, then for block 2, and so on. `take(dates,
# sums)` receives the window sums at one position in the same order, for the
# windows that end at `dates`: every block, or every block but the last when
# the last one ends in padding. The windows of the first block are NA until
# it is full, and a window with an NA term sums to NA. The value of `take()`
# is not used.
window_sums <- function(layout, terms, take) {
  width <- layout$width
  n_blocks <- layout$n_blocks
  if (layout$n_rows < width) {
    return(invisible())
  }
  # The terms of every position are kept for the suffixes.
  term <- vector("list", width)
  prefix <- vector("list", width)
  running <- 0
  for (p in seq_len(width)) {
    term[[p]] <- terms(p)
    running <- running + term[[p]]
    prefix[[p]] <- running
  }
  n_series <- length(running) %/% n_blocks
  block_end <- (seq_len(n_blocks) - 1L) * width
  last_full <- (layout$n_rows - 1L) %% width + 1L
  before_last <- seq_len(n_series * (n_blocks - 1L))
  give <- function(p, sums) {
    if (p > last_full) {
      take(block_end[-n_blocks] + p, sums[before_last])
    } else {
      take(block_end + p, sums)
    }
  }
  give(width, running)
  # The suffix after position p of block b - 1 moves one block on, to the
  # entries of block b; the first block has none.
  no_block <- rep(NA_real_, n_series)
  suffix <- 0
  for (p in rev(seq_len(width - 1L))) {
    suffix <- suffix + term[[p + 1L]]
    give(p, prefix[[p]] + c(no_block, suffix[before_last]))
  }
  invisible()
}

# The numeric matrix behind a returns argument, with its column names.
as_returns <- function(x, name = "x") {
  if (is_s4_series(x)) {
    x <- plain_series(x)
  } else if (is.data.frame(x)) {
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
  # One copy: as.double() drops the attributes, and the primitives dim<-
  # and dimnames<- set them on that fresh vector in place (matrix() and
  # colnames<- would copy it again).
  values <- as.double(x)
  dim(values) <- dim(x)
  if (!is.null(colnames(x))) {
    dimnames(values) <- list(NULL, colnames(x))
  }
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
# a univariate "ts" stays a "ts". A "timeSeries" stays a valid one, with the
# same dates.
relabel <- function(mu, x, values) {
  if (is_s4_series(x)) {
    mu <- as_s4_series(mu, x)
  } else if (is.matrix(x) && !is.data.frame(x)) {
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
