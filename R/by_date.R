# Arguments given once for every date or one per date, and the Rmetrics
# "timeSeries" class, handled in R before the native routines see them.

# A single minimum mean stands for every date of `mu`. Any other length goes
# to the native routine unchanged, which reports a mismatch with its own
# message.
recycle_target <- function(target, mu) {
  if (length(target) == 1L && (is.numeric(target) || is.logical(target)) &&
      length(dim(mu)) == 2L && nrow(mu) > 1L) {
    target <- rep(target[[1L]], nrow(mu))
  }
  target
}

# roll_max_utility() with one risk aversion per date. For lambda_t > 0 the
# maximiser of mu'w - lambda_t / 2 w'Sigma w is that of
# mu'w / lambda_t - 1/2 w'Sigma w, so the rows of `mu` are divided by their
# lambda and solved with lambda = 1 in one call; rows with lambda_t = 0 are
# maximum-mean rows. The native call checks the shapes and the box and
# labels the result, which then takes the rows of lambda_t = 0 in place.
utility_by_date <- function(mu, sigma, lambda, total, lower, upper) {
  n_rows <- if (length(dim(mu)) == 2L) nrow(mu) else NA_integer_
  if (!is.numeric(lambda) && !is.logical(lambda)) {
    stop("'lambda' must be numeric", call. = FALSE)
  }
  if (is.na(n_rows) || length(lambda) != n_rows) {
    stop("'lambda' must be one value or one value per row of 'mu'",
         call. = FALSE)
  }
  lambda <- as.double(lambda)
  bad <- which(!is.finite(lambda))
  if (length(bad)) {
    stop(sprintf("'lambda' must be finite: entry %d is %s", bad[1L],
                 format(lambda[bad[1L]])), call. = FALSE)
  }
  bad <- which(lambda < 0)
  if (length(bad)) {
    stop(sprintf("'lambda' must not be negative: entry %d is %s", bad[1L],
                 format(lambda[bad[1L]])), call. = FALSE)
  }

  n <- ncol(mu)
  values <- as.double(unclass(mu))
  zero <- which(lambda == 0)
  divisor <- lambda
  divisor[zero] <- 1
  scaled <- values / rep(divisor, times = n)
  attributes(scaled) <- attributes(mu)
  weights <- .Call(`_plomvex_roll_max_utility`, scaled, sigma, 1, total,
                   lower, upper)
  if (length(zero)) {
    plain <- matrix(values, n_rows, n)
    fill <- roll_max_mean(plain[zero, , drop = FALSE], NULL, NULL, total,
                          lower, upper)
    # As with a scalar lambda of 0, a date whose covariances hold NA has no
    # solution.
    slices <- if (length(dim(sigma)) == 3L) {
      matrix(is.na(sigma), ncol = dim(sigma)[3L])
    } else {
      matrix(is.na(sigma), nrow = 1L)
    }
    fill[colSums(slices[, zero, drop = FALSE]) > 0L, ] <- NA_real_
    labels <- attributes(weights)
    weights <- unclass(weights)
    weights[zero, ] <- fill
    attributes(weights) <- labels
  }
  weights
}

# TRUE for an Rmetrics "timeSeries" (an S4 object).
is_s4_series <- function(x) {
  isS4(x) && methods::is(x, "timeSeries")
}

# The numbers of a "timeSeries" as a plain matrix with its column names.
plain_series <- function(x) {
  data <- x@.Data
  matrix(as.double(data), nrow(data), ncol(data),
         dimnames = list(NULL, colnames(x)))
}

# `values` (one row per date of the "timeSeries" `x`) as a "timeSeries" with
# the dates, time zone and column names of `x`.
as_s4_series <- function(values, x) {
  data <- unclass(values)
  attributes(data) <- NULL
  dim(data) <- dim(x@.Data)
  x@.Data <- data
  x
}

# Runs `fun(plain, ...)` on the plain numbers of a "timeSeries" `mu` and
# gives its weights back as a "timeSeries" with the dates of `mu`.
on_s4_series <- function(mu, fun, ...) {
  as_s4_series(fun(plain_series(mu), ...), mu)
}
