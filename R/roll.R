# The R functions hand their arguments, positionally and unchanged, to the
# native routines: the native checks and messages are the contract.

#' Rolling maximum-mean portfolios
#'
#' For every row \eqn{t} of \code{mu}, finds the weights \eqn{w} that maximise
#' the expected mean \eqn{\mu_t^\top w} subject to
#' \eqn{\sum_i w_i = } \code{total} and \code{lower} \eqn{\le w_i \le}
#' \code{upper}.
#'
#' @param mu numeric matrix (or \code{xts}) of rolling means: one row per date,
#'   one column per asset (1 to 14 columns).
#' @param sigma,target not supported: a non-NULL value gives a warning and is
#'   otherwise ignored.
#' @param total the sum of the weights.
#' @param lower,upper the bounds of every weight.
#' @return A numeric matrix of weights with the dimensions of \code{mu}, its
#'   dimnames and, for an \code{xts} \code{mu}, its index and class. Rows
#'   without a solution (NA in the data, for instance) are NA.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' means <- stats::filter(returns, rep(1 / 250, 250), sides = 1)
#' colnames(means) <- colnames(returns)
#' weights <- roll_max_mean(unclass(means)[-(1:249), ], upper = 0.5)
#' tail(weights)
#' @export
roll_max_mean <- function(mu, sigma = NULL, target = NULL, total = 1,
                          lower = 0, upper = 1) {
  .Call(`_plomvex_roll_max_mean`, mu, sigma, target, total, lower, upper)
}

#' Rolling minimum-variance portfolios
#'
#' For every date \eqn{t}, finds the weights \eqn{w} that minimise the
#' variance \eqn{w^\top \Sigma_t w} subject to \eqn{\sum_i w_i = }
#' \code{total} and \code{lower} \eqn{\le w_i \le} \code{upper}. With
#' \code{mu} and \code{target}, each date also requires the mean
#' \eqn{\mu_t^\top w \ge} \code{target[t]}.
#'
#' @param sigma array of covariance matrices with extents
#'   \code{(n, n, n_rows)}, slice \code{t} for date \code{t}. With \code{mu}
#'   of one column it may be a plain vector of variances.
#' @param mu \code{NULL}, or a numeric matrix (or \code{xts}) of means, one row
#'   per date.
#' @param target \code{NULL}, or one minimum mean per date (never recycled).
#'   \code{mu} and \code{target} go together.
#' @inheritParams roll_max_mean
#' @return A numeric matrix of weights, one row per date. Without a target its
#'   column names are the names of \code{sigma}'s second extent; with a target
#'   it carries the dimnames (and \code{xts} index and class) of \code{mu}.
#'   Rows without a solution, such as a target above the largest reachable
#'   mean, are NA.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' ends <- seq(250, nrow(returns), by = 100)
#' sigma <- vapply(ends, function(e) cov(returns[(e - 249):e, ]),
#'                 matrix(0, 4, 4))
#' dimnames(sigma) <- list(colnames(returns), colnames(returns), NULL)
#' roll_min_var(sigma, upper = 0.6)
#' @export
roll_min_var <- function(sigma, mu = NULL, target = NULL, total = 1,
                         lower = 0, upper = 1) {
  .Call(`_plomvex_roll_min_var`, sigma, mu, target, total, lower, upper)
}

#' Rolling maximum-utility portfolios
#'
#' For every date \eqn{t}, finds the weights \eqn{w} that maximise the
#' mean-variance utility
#' \eqn{\mu_t^\top w - \frac{\lambda}{2} w^\top \Sigma_t w} subject to
#' \eqn{\sum_i w_i = } \code{total} and \code{lower} \eqn{\le w_i \le}
#' \code{upper}.
#'
#' @param mu numeric matrix (or \code{xts}) of means, one row per date.
#' @param sigma array of covariance matrices with extents
#'   \code{(n, n, n_rows)}; with one asset, a plain vector of variances.
#' @param lambda risk aversion, finite and not negative.
#' @inheritParams roll_max_mean
#' @return A numeric matrix of weights with the dimensions, dimnames and
#'   \code{xts} index of \code{mu}; NA rows where nothing is feasible or the
#'   data hold NA.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' ends <- seq(250, nrow(returns), by = 100)
#' mu <- t(vapply(ends, function(e) colMeans(returns[(e - 249):e, ]),
#'                numeric(4)))
#' sigma <- vapply(ends, function(e) cov(returns[(e - 249):e, ]),
#'                 matrix(0, 4, 4))
#' roll_max_utility(mu, sigma, lambda = 5)
#' @export
roll_max_utility <- function(mu, sigma, lambda = 1, total = 1, lower = 0,
                             upper = 1) {
  .Call(`_plomvex_roll_max_utility`, mu, sigma, lambda, total, lower, upper)
}

#' Rolling constrained regression from cross-products
#'
#' For every window \eqn{t}, finds the coefficients \eqn{w} that minimise the
#' residual sum of squares \eqn{\|y - X w\|^2} subject to
#' \eqn{\sum_i w_i = } \code{total} and \code{lower} \eqn{\le w_i \le}
#' \code{upper}, given only the window's cross-products \eqn{X^\top X} and
#' \eqn{X^\top y}. With the defaults (weights in \eqn{[0, 1]} summing to 1)
#' this is returns-based style analysis: \eqn{y} is a fund's returns, the
#' columns of \eqn{X} are index returns, and the coefficients are the fund's
#' style weights.
#'
#' @param xx array of \eqn{X^\top X} with extents \code{(n, n, n_rows)}; with
#'   one regressor, a plain vector or an array of extents \code{(1, 1, n_rows)}.
#' @param xy array of \eqn{X^\top y} with extents \code{(n, 1, n_rows)}; with
#'   one regressor, a plain vector or an array of extents \code{(1, 1, n_rows)}.
#' @inheritParams roll_max_mean
#' @return A numeric matrix of coefficients, one row per window, with the
#'   names of \code{xx}'s second extent as column names; NA rows where nothing
#'   is feasible or the data hold NA.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' x <- returns[, c("SMI", "CAC", "FTSE")]
#' y <- returns[, "DAX"]
#' ends <- seq(250, nrow(returns), by = 100)
#' xx <- vapply(ends, function(e) crossprod(x[(e - 249):e, ]), matrix(0, 3, 3))
#' xy <- vapply(ends, function(e) crossprod(x[(e - 249):e, ], y[(e - 249):e]),
#'              matrix(0, 3, 1))
#' dimnames(xx) <- list(colnames(x), colnames(x), NULL)
#' roll_min_rss(xx, xy)
#' @export
roll_min_rss <- function(xx, xy, total = 1, lower = 0, upper = 1) {
  .Call(`_plomvex_roll_min_rss`, xx, xy, total, lower, upper)
}
