# The R functions hand their arguments, positionally and unchanged, to the
# native routines: the native checks and messages are the contract. Before
# that, a few arguments the native routines take in one form only are put in
# it (R/by_date.R): a single target for every date, one risk aversion per
# date, an Rmetrics "timeSeries" of means.

#' Rolling maximum-mean portfolios
#'
#' For every date \eqn{t} (row \eqn{t} of \code{mu}), finds the weights
#' \eqn{w} that solve
#' \deqn{\max_w \; \mu_t^\top w \quad \textrm{subject to} \quad
#'   \sum_{i=1}^n w_i = \mathrm{total}, \quad
#'   \mathrm{lower} \le w_i \le \mathrm{upper}.}{max over w of mu_t'w
#'   subject to sum(w) = total and lower <= w_i <= upper.}
#' The answer fills the assets with the largest means up to \code{upper}, one
#' after the other, and gives the others \code{lower}, except for the one
#' asset that takes what is left of the budget. Ties between equal means are
#' broken deterministically (see \link{plomvex-package}).
#'
#' @param mu numeric matrix of rolling means: one row per date, one column per
#'   asset (1 to 14 columns). A \code{ts}, \code{zoo} or \code{xts} matrix
#'   works as well, and so does an Rmetrics \code{timeSeries};
#'   \code{\link{roll_moments}} makes one from returns.
#' @param sigma,target not used by this problem: a non-NULL value gives a
#'   warning and is otherwise ignored.
#' @param total the sum of the weights, a finite number between
#'   \code{n * lower} and \code{n * upper}. Default 1 (fully invested).
#' @param lower,upper the bounds of every weight, finite with
#'   \code{lower <= upper}. Defaults 0 and 1 (long only).
#' @return A numeric matrix of weights with the dimensions of \code{mu}: one
#'   row per date, one column per asset. It keeps the dimnames of \code{mu}
#'   and, for a time-series \code{mu}, its index and class (an \code{xts} in
#'   gives an \code{xts} out; a \code{timeSeries} gives a \code{timeSeries}
#'   with the same dates). Rows with NA in \code{mu}, such as the dates
#'   before a rolling window fills, are rows of NA.
#' @seealso \code{\link{roll_moments}} for the rolling means,
#'   \code{\link{roll_max_utility}} to trade mean against variance.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' moments <- roll_moments(returns, width = 250)
#' # Date 100 lies before the first full window: its row is NA.
#' dates <- c(100, 250, 800, 1200, 1600)
#' roll_max_mean(moments$mu[dates, ], upper = 0.4)
#' # Every date at once keeps the time base of the returns.
#' weights <- roll_max_mean(moments$mu, upper = 0.4)
#' tsp(weights)
#' @export
roll_max_mean <- function(mu, sigma = NULL, target = NULL, total = 1,
                          lower = 0, upper = 1) {
  if (is_s4_series(mu)) {
    return(on_s4_series(mu, roll_max_mean, sigma, target, total, lower,
                        upper))
  }
  if (progress_state$progressr_seen && progress_wanted()) {
    return(solve_by_blocks())
  }
  .Call(`_plomvex_roll_max_mean`, mu, sigma, target, total, lower, upper)
}

#' Rolling minimum-variance portfolios
#'
#' For every date \eqn{t} (slice \eqn{t} of \code{sigma}), finds the weights
#' \eqn{w} that solve
#' \deqn{\min_w \; w^\top \Sigma_t w \quad \textrm{subject to} \quad
#'   \sum_{i=1}^n w_i = \mathrm{total}, \quad
#'   \mathrm{lower} \le w_i \le \mathrm{upper}.}{min over w of w' Sigma_t w
#'   subject to sum(w) = total and lower <= w_i <= upper.}
#' With \code{mu} and \code{target}, each date also requires a minimum mean,
#' \eqn{\mu_t^\top w \ge \mathrm{target}_t}{mu_t'w >= target[t]}: the
#' least-variance portfolio that earns at least the target, a point on the
#' constrained efficient frontier.
#'
#' @param sigma array of covariance matrices with extents
#'   \code{(n, n, n_rows)}, slice \code{t} for date \code{t}, as
#'   \code{\link{roll_moments}} makes it. With a one-column \code{mu} it may
#'   be a plain vector of variances.
#' @param mu \code{NULL} (the default), or a numeric matrix of means with one
#'   row per date and one column per asset (\code{ts}, \code{zoo} and
#'   \code{xts} too).
#' @param target \code{NULL} (the default), or the minimum mean: one number
#'   for every date, or one per date (a vector of length \code{n_rows}; other
#'   lengths are an error). \code{mu} and \code{target} go together: give
#'   both or neither.
#' @inheritParams roll_max_mean
#' @return A numeric matrix of weights, one row per date and one column per
#'   asset. Without a target its column names are the names of the second
#'   extent of \code{sigma}, and it has no row names. With a target it
#'   carries the dimnames, and the index and class, of \code{mu}. A date whose
#'   data hold NA, or whose target lies above the largest mean the
#'   constraints allow, gives a row of NA.
#' @seealso \code{\link{roll_moments}}, \code{\link{roll_max_utility}}.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' moments <- roll_moments(returns, width = 250)
#' dates <- seq(250, nrow(returns), by = 250)
#' sigma <- moments$sigma[, , dates]
#' roll_min_var(sigma, upper = 0.6)
#' # The same portfolios, held to a mean of at least 0.05% a day; a date
#' # where no mix reaches the target gives NA.
#' mu <- moments$mu[dates, ]
#' roll_min_var(sigma, mu, target = 5e-4, upper = 0.6)
#' # A target per date: half-way from the least variance to the largest mean
#' lowest <- rowSums(mu * roll_min_var(sigma, upper = 0.6))
#' highest <- rowSums(mu * roll_max_mean(mu, upper = 0.6))
#' roll_min_var(sigma, mu, target = (lowest + highest) / 2, upper = 0.6)
#' @export
roll_min_var <- function(sigma, mu = NULL, target = NULL, total = 1,
                         lower = 0, upper = 1) {
  target <- recycle_target(target, mu)
  if (is_s4_series(mu)) {
    return(as_s4_series(roll_min_var(sigma, plain_series(mu), target, total,
                                     lower, upper), mu))
  }
  if (progress_state$progressr_seen && progress_wanted()) {
    return(solve_by_blocks())
  }
  .Call(`_plomvex_roll_min_var`, sigma, mu, target, total, lower, upper)
}

#' Rolling maximum-utility portfolios
#'
#' For every date \eqn{t}, finds the weights \eqn{w} that maximise the
#' mean-variance utility
#' \deqn{\max_w \; \mu_t^\top w - \frac{\lambda}{2} w^\top \Sigma_t w
#'   \quad \textrm{subject to} \quad
#'   \sum_{i=1}^n w_i = \mathrm{total}, \quad
#'   \mathrm{lower} \le w_i \le \mathrm{upper}.}{max over w of
#'   mu_t'w - lambda/2 w' Sigma_t w subject to sum(w) = total and
#'   lower <= w_i <= upper.}
#' \eqn{\lambda = 0}{lambda = 0} gives the maximum-mean portfolio, and a
#' large \eqn{\lambda}{lambda} approaches the minimum-variance one.
#'
#' With one \eqn{\lambda_t}{lambda_t} per date, a date with
#' \eqn{\lambda_t > 0}{lambda_t > 0} is solved as the problem with means
#' \eqn{\mu_t / \lambda_t}{mu_t / lambda_t} and \eqn{\lambda = 1}{lambda = 1},
#' which has the same maximiser (all such dates in one call), and a date with
#' \eqn{\lambda_t = 0}{lambda_t = 0} takes the \code{\link{roll_max_mean}}
#' weights (NA when its covariances hold NA, as with a single
#' \eqn{\lambda = 0}{lambda = 0}). A constant vector gives the weights of
#' the single value up to rounding (within \eqn{10^{-12}}{1e-12} in the
#' package's tests).
#'
#' @param mu numeric matrix of means, one row per date and one column per
#'   asset (\code{ts}, \code{zoo} and \code{xts} too).
#' @param sigma array of covariance matrices with extents
#'   \code{(n, n, n_rows)}; with one asset, a plain vector of variances.
#' @param lambda risk aversion, finite and not negative: one number for every
#'   date (default 1), or one per date (a vector of length \code{nrow(mu)}).
#'   With daily returns, whose variances are of order \eqn{10^{-4}}, values
#'   in the tens to hundreds make the variance term count.
#' @inheritParams roll_max_mean
#' @return A numeric matrix of weights with the dimensions, dimnames and
#'   time-series index and class of \code{mu}; rows of NA where the data hold
#'   NA or nothing is feasible.
#' @seealso \code{\link{roll_moments}}, \code{\link{roll_min_var}},
#'   \code{\link{roll_max_sharpe}}.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' moments <- roll_moments(returns, width = 250)
#' dates <- seq(250, nrow(returns), by = 250)
#' mu <- moments$mu[dates, ]
#' sigma <- moments$sigma[, , dates]
#' roll_max_utility(mu, sigma, lambda = 50)
#' # More risk aversion moves the weights toward the minimum-variance mix.
#' roll_max_utility(mu, sigma, lambda = 500)
#' # A risk aversion that grows date by date, from the maximum mean on
#' roll_max_utility(mu, sigma, lambda = seq(0, 500, length.out = length(dates)))
#' @export
roll_max_utility <- function(mu, sigma, lambda = 1, total = 1, lower = 0,
                             upper = 1) {
  if (is_s4_series(mu)) {
    return(on_s4_series(mu, roll_max_utility, sigma, lambda, total, lower,
                        upper))
  }
  if (length(lambda) > 1L) {
    return(utility_by_date(mu, sigma, lambda, total, lower, upper))
  }
  if (progress_state$progressr_seen && progress_wanted()) {
    return(solve_by_blocks())
  }
  .Call(`_plomvex_roll_max_utility`, mu, sigma, lambda, total, lower, upper)
}

#' Rolling constrained regression from cross-products
#'
#' For every window \eqn{t}, finds the coefficients \eqn{w} of the
#' constrained least-squares problem
#' \deqn{\min_w \; \|y_t - X_t w\|^2 \quad \textrm{subject to} \quad
#'   \sum_{i=1}^n w_i = \mathrm{total}, \quad
#'   \mathrm{lower} \le w_i \le \mathrm{upper},}{min over w of
#'   |y_t - X_t w|^2 subject to sum(w) = total and lower <= w_i <= upper,}
#' given only the window's cross-products \eqn{X_t^\top X_t}{X_t'X_t} and
#' \eqn{X_t^\top y_t}{X_t'y_t} (the residual sum of squares is
#' \eqn{w^\top X^\top X w - 2 w^\top X^\top y}{w'X'Xw - 2 w'X'y} plus a
#' constant). With the defaults (coefficients in \eqn{[0, 1]} summing to 1)
#' this is returns-based style analysis: \eqn{y} holds a fund's returns, the
#' columns of \eqn{X} hold index returns, and the coefficients are the fund's
#' style weights.
#'
#' @param xx array of \eqn{X^\top X}{X'X} with extents \code{(n, n, n_rows)},
#'   as \code{\link{roll_crossprod}} makes it; with one regressor, a plain
#'   vector or an array of extents \code{(1, 1, n_rows)}.
#' @param xy array of \eqn{X^\top y}{X'y} with extents \code{(n, 1, n_rows)};
#'   with one regressor, a plain vector or an array of extents
#'   \code{(1, 1, n_rows)}.
#' @inheritParams roll_max_mean
#' @return A numeric matrix of coefficients, one row per window and one
#'   column per regressor, with the names of the second extent of \code{xx}
#'   as column names and no row names; rows of NA where the data hold NA or
#'   nothing is feasible.
#' @seealso \code{\link{roll_crossprod}} for the rolling cross-products.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' # The DAX as a long-only mix of the SMI, CAC and FTSE, year by year
#' cross <- roll_crossprod(returns[, c("SMI", "CAC", "FTSE")],
#'                         returns[, "DAX"], width = 250)
#' dates <- seq(250, nrow(returns), by = 250)
#' roll_min_rss(cross$xx[, , dates], cross$xy[, , dates, drop = FALSE])
#' @export
roll_min_rss <- function(xx, xy, total = 1, lower = 0, upper = 1) {
  if (progress_state$progressr_seen && progress_wanted()) {
    return(solve_by_blocks())
  }
  .Call(`_plomvex_roll_min_rss`, xx, xy, total, lower, upper)
}
