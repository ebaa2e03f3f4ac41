#' Rolling efficient frontiers
#'
#' For every date \eqn{t}, \code{points} portfolios on the constrained
#' efficient frontier: the least-variance portfolios for required means
#' spread evenly from the mean of the minimum-variance portfolio to the
#' largest mean the constraints allow,
#' \deqn{m_{t,k} = m^{\min}_t + \frac{k - 1}{\mathrm{points} - 1}
#'   (m^{\max}_t - m^{\min}_t), \quad k = 1, \dots, \mathrm{points},}{m[t, k]
#'   = m_min[t] + (k - 1) / (points - 1) * (m_max[t] - m_min[t]),}
#' where \eqn{m^{\min}_t}{m_min[t]} is \eqn{\mu_t^\top w}{mu_t'w} of
#' \code{roll_min_var(sigma)} and \eqn{m^{\max}_t}{m_max[t]} that of
#' \code{roll_max_mean(mu)} (both with the same \code{total}, \code{lower},
#' \code{upper}). Point \eqn{k} of every date is one call
#' \code{roll_min_var(sigma, mu, target[, k], total, lower, upper)}, and its
#' weights are \code{identical()} to that call's (to its numbers, for a
#' time-series \code{mu}).
#'
#' The first point is the minimum-variance portfolio (its mean meets the
#' target) and the last one the least-variance portfolio among those of the
#' largest mean. With many assets, rows whose target sits at or very close to
#' the largest mean can take the minimum-variance search much longer than
#' other rows.
#'
#' @inheritParams roll_max_utility
#' @param points the number of portfolios per date, a whole number of at
#'   least 2.
#' @return A list with
#'   \item{weights}{an array with extents \code{(n_rows, n, points)}: slice
#'     \code{weights[, , k]} holds the weights of point \code{k}, one row per
#'     date. Its dimnames are the date labels (the row names of \code{mu},
#'     or the dates of a time-series \code{mu} as text), the asset names and
#'     \code{"1"} to \code{points}.}
#'   \item{target}{an \code{n_rows} x \code{points} matrix of the required
#'     means \eqn{m_{t,k}}{m[t, k]}.}
#'   \item{mean}{an \code{n_rows} x \code{points} matrix of the portfolios'
#'     means \eqn{\mu_t^\top w}{mu_t'w} (at least the target).}
#'   \item{risk}{an \code{n_rows} x \code{points} matrix of the portfolios'
#'     standard deviations \eqn{\sqrt{w^\top \Sigma_t w}}{sqrt(w' Sigma_t
#'     w)}.}
#'   The three matrices have the date labels as row names. A date whose data
#'   hold NA has NA in every point.
#' @seealso \code{\link{roll_max_sharpe}} for the tangency portfolio on the
#'   frontier, \code{\link{roll_min_var}}.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' moments <- roll_moments(returns, width = 250)
#' dates <- seq(250, nrow(returns), by = 400)
#' frontier <- roll_frontier(moments$mu[dates, ], moments$sigma[, , dates],
#'                           points = 5, upper = 0.6)
#' frontier$weights[, , 5]   # the last point: the largest mean
#' # Annualised risk and mean of each point of the last date
#' cbind(risk = sqrt(250) * frontier$risk[length(dates), ],
#'       mean = 250 * frontier$mean[length(dates), ])
#' # Every point is a roll_min_var() call with its target:
#' identical(frontier$weights[, , 3],
#'           roll_min_var(moments$sigma[, , dates], moments$mu[dates, ],
#'                        frontier$target[, 3], upper = 0.6))
#' @export
roll_frontier <- function(mu, sigma, points = 20, total = 1, lower = 0,
                          upper = 1) {
  if (!is.numeric(points) || length(points) != 1L || is.na(points) ||
      points < 2 || points != round(points)) {
    stop("'points' must be a whole number of at least 2", call. = FALSE)
  }
  points <- as.integer(points)
  dates <- date_labels(mu)
  if (is_s4_series(mu)) {
    mu <- plain_series(mu)
  }
  sigma <- as_cube(sigma, mu)
  ends <- frontier_ends(mu, sigma, total, lower, upper)
  top <- ends$best_mean
  bottom <- ends$least_var
  n_rows <- nrow(top)
  n <- ncol(top)
  means <- matrix(as.double(unclass(mu)), n_rows, n)
  covariances <- array(as.double(sigma), c(n, n, n_rows))
  high <- rowSums(means * unclass(top))
  low <- pmin(rowSums(means * unclass(bottom)), high)

  step <- (seq_len(points) - 1L) / (points - 1L)
  target <- low + outer(high - low, step)
  target[, points] <- high
  weights <- array(NA_real_, c(n_rows, n, points))
  mean <- risk <- matrix(NA_real_, n_rows, points)
  for (k in seq_len(points)) {
    point <- roll_min_var(sigma, mu, target[, k], total, lower, upper)
    values <- unclass(point)
    attributes(values) <- NULL
    dim(values) <- c(n_rows, n)
    weights[, , k] <- values
    mean[, k] <- rowSums(means * values)
    risk[, k] <- sqrt(pmax(portfolio_variance(values, covariances), 0))
  }
  assets <- colnames(mu)
  if (is.null(assets)) {
    assets <- colnames(top)
  }
  dimnames(weights) <- list(dates, assets, as.character(seq_len(points)))
  labels <- list(dates, as.character(seq_len(points)))
  dimnames(target) <- dimnames(mean) <- dimnames(risk) <- labels
  list(weights = weights, target = target, mean = mean, risk = risk)
}

# Text labels of the rows of `mu`: its row names, else the dates of a time
# series (xts, zoo, ts, timeSeries), else NULL.
date_labels <- function(mu) {
  if (is_s4_series(mu)) {
    return(format(stats::time(mu)))
  }
  names <- rownames(mu)
  if (!is.null(names)) {
    return(names)
  }
  if (inherits(mu, "zoo")) {
    return(format(zoo::index(mu)))
  }
  if (!is.null(stats::tsp(mu))) {
    return(format(as.numeric(stats::time(mu))))
  }
  NULL
}

# Both ends of every date's frontier: the maximum-mean and the
# minimum-variance weights. The native routines check mu, sigma and the box
# and label the results; this adds that sigma has a slice per row of mu.
frontier_ends <- function(mu, sigma, total, lower, upper) {
  best_mean <- roll_max_mean(mu, NULL, NULL, total, lower, upper)
  least_var <- roll_min_var(sigma, NULL, NULL, total, lower, upper)
  if (nrow(least_var) != nrow(best_mean) || ncol(least_var) != ncol(best_mean)) {
    stop("'sigma' must have one n x n slice per row of 'mu'", call. = FALSE)
  }
  list(best_mean = best_mean, least_var = least_var)
}
