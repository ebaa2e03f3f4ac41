#' Rolling maximum Sharpe ratio (tangency) portfolios
#'
#' For every date \eqn{t}, finds the feasible weights with the largest Sharpe
#' ratio,
#' \deqn{\max_w \; \frac{\mu_t^\top w - r_t \, \mathrm{total}}
#'   {\sqrt{w^\top \Sigma_t w}} \quad \textrm{subject to} \quad
#'   \sum_{i=1}^n w_i = \mathrm{total}, \quad
#'   \mathrm{lower} \le w_i \le \mathrm{upper},}{max over w of
#'   (mu_t'w - rf_t * total) / sqrt(w' Sigma_t w) subject to sum(w) = total
#'   and lower <= w_i <= upper,}
#' where \eqn{r_t}{rf_t} is the risk-free rate of the date (in the units of
#' \code{mu}, e.g. per day).
#'
#' @section Method:
#' The portfolio of largest Sharpe ratio lies on the constrained efficient
#' frontier: among the portfolios with its mean it has the least variance.
#' Along that frontier, between the minimum-variance portfolio and the
#' maximum mean, the Sharpe ratio of the efficient portfolio with required
#' mean \eqn{m} is unimodal in \eqn{m} where it is positive. A golden-section
#' search over \eqn{m} runs on all dates at once, each step one
#' \code{\link{roll_min_var}} call with one target per date. After every step,
#' the bounds that the best portfolio of a date holds (its active set) are
#' tried: with those weights fixed at their bounds, the problem in the
#' homogenised variables \eqn{y = \kappa w}{y = kappa w},
#' \deqn{\min_{y, \kappa} y^\top \Sigma_t y \quad \textrm{subject to} \quad
#'   (\mu_t - r_t)^\top y = 1, \; \sum_i y_i = \kappa \, \mathrm{total}, \;
#'   \kappa \, \mathrm{lower} \le y_i \le \kappa \, \mathrm{upper}, \;
#'   \kappa \ge 0,}{min y' Sigma_t y subject to (mu_t - rf_t)'y = 1,
#'   sum(y) = kappa * total, kappa * lower <= y_i <= kappa * upper,
#'   kappa >= 0,}
#' a convex problem whose solution gives \eqn{w = y / \kappa}{w = y / kappa},
#' is solved exactly as one linear (KKT) system. The date is done when that
#' solution is feasible and its multipliers have the right signs, which proves
#' it optimal. A date whose active sets never pass (a singular system, as with
#' duplicated assets) keeps the best portfolio of the search, whose required
#' mean is then known to about \code{1e-10} of the frontier's range.
#'
#' @section Dates without an answer:
#' A date gives a row of NA when
#' \itemize{
#'   \item its means, covariances or risk-free rate hold NA;
#'   \item no feasible portfolio earns more than the risk-free rate
#'     (\eqn{\max_w \mu_t^\top w \le r_t \, \mathrm{total}}{max over w of
#'     mu_t'w <= rf_t * total}): the ratio has no positive maximum;
#'   \item \eqn{\Sigma_t}{Sigma_t} is not positive semi-definite (an
#'     eigenvalue below \eqn{-10^{-10}} times the largest one in absolute
#'     value): the ratio is not defined for every portfolio;
#'   \item the frontier reaches a portfolio with a positive excess mean and
#'     no variance (below \eqn{10^{-14}} times the largest variance of an
#'     asset, times \eqn{\mathrm{total}^2}{total^2}): the ratio is unbounded.
#' }
#' A singular but positive semi-definite \eqn{\Sigma_t}{Sigma_t} is accepted;
#' if several portfolios share the largest ratio, the one returned is one of
#' them, on the efficient frontier.
#'
#' @inheritParams roll_max_utility
#' @param rf the risk-free rate: one number for every date, or one per date
#'   (a vector of length \code{nrow(mu)}), finite.
#' @return A numeric matrix of weights with the dimensions, dimnames and
#'   time-series index and class of \code{mu} (as
#'   \code{\link{roll_max_mean}} labels them), with rows of NA for the dates
#'   above.
#' @seealso \code{\link{roll_frontier}} for the whole frontier,
#'   \code{\link{roll_min_var}}, \code{\link{roll_moments}}.
#' @examples
#' returns <- diff(log(EuStockMarkets))
#' moments <- roll_moments(returns, width = 250)
#' dates <- seq(250, nrow(returns), by = 250)
#' mu <- moments$mu[dates, ]
#' sigma <- moments$sigma[, , dates]
#' tangency <- roll_max_sharpe(mu, sigma, upper = 0.6)
#' tangency
#' # The annualised Sharpe ratio of each date's tangency portfolio
#' excess <- rowSums(tangency * mu)
#' risk <- sqrt(vapply(seq_along(dates), function(t) {
#'   drop(tangency[t, ] %*% sigma[, , t] %*% tangency[t, ])
#' }, 0))
#' sqrt(250) * excess / risk
#' @export
roll_max_sharpe <- function(mu, sigma, rf = 0, total = 1, lower = 0,
                            upper = 1) {
  if (is_s4_series(mu)) {
    return(on_s4_series(mu, roll_max_sharpe, sigma, rf, total, lower, upper))
  }
  sigma <- as_cube(sigma, mu)
  ends <- frontier_ends(mu, sigma, total, lower, upper)
  best_mean <- ends$best_mean
  least_var <- ends$least_var
  n_rows <- nrow(best_mean)
  n <- ncol(best_mean)
  rf <- per_date_value(rf, n_rows, "rf")

  means <- matrix(as.double(unclass(mu)), n_rows, n)
  covariances <- array(as.double(sigma), c(n, n, n_rows))
  excess <- means - rf
  top <- unclass(best_mean)
  attributes(top) <- NULL
  dim(top) <- c(n_rows, n)
  bottom <- unclass(least_var)
  attributes(bottom) <- NULL
  dim(bottom) <- c(n_rows, n)

  # Dates with an answer: data without NA, a positive excess mean within
  # reach, a positive semi-definite covariance matrix.
  top_excess <- rowSums(excess * top)
  usable <- which(is.finite(top_excess) & top_excess > 0 &
                    !is.na(bottom[, 1L]) &
                    psd_slices(covariances) & is.finite(rf))
  weights <- matrix(NA_real_, n_rows, n)
  if (length(usable)) {
    weights[usable, ] <- tangency_search(
      sigma = covariances[, , usable, drop = FALSE],
      mu = means[usable, , drop = FALSE],
      excess = excess[usable, , drop = FALSE], rf = rf[usable],
      top = top[usable, , drop = FALSE],
      bottom = bottom[usable, , drop = FALSE],
      total = total, lower = lower, upper = upper)
  }
  labels <- attributes(best_mean)
  attributes(weights) <- labels
  weights
}

# With one asset, a plain vector of variances as an array of 1 x 1 slices,
# the form every routine takes.
as_cube <- function(sigma, mu) {
  if (is.null(dim(sigma)) && is.numeric(sigma) && length(dim(mu)) == 2L &&
      ncol(mu) == 1L) {
    sigma <- array(sigma, c(1L, 1L, length(sigma)))
  }
  sigma
}

# A scalar recycled to every date, or one finite value per date.
per_date_value <- function(value, n_rows, name) {
  if (!is.numeric(value) || !(length(value) %in% c(1L, n_rows)) ||
      any(!is.finite(value) & !is.na(value))) {
    stop(sprintf("'%s' must be one finite number or one per row of 'mu'",
                 name), call. = FALSE)
  }
  rep_len(as.double(value), n_rows)
}

# For every slice of `sigma`, whether it is free of NA and positive
# semi-definite up to rounding.
psd_slices <- function(sigma) {
  vapply(seq_len(dim(sigma)[3L]), function(t) {
    slice <- sigma[, , t]
    if (anyNA(slice)) {
      return(FALSE)
    }
    values <- eigen(slice, symmetric = TRUE, only.values = TRUE)$values
    min(values) >= -1e-10 * max(abs(values), .Machine$double.xmin)
  }, logical(1))
}

# w' Sigma_t w for every row w of `weights`.
portfolio_variance <- function(weights, sigma) {
  n <- ncol(weights)
  pairs <- t(weights)[rep(seq_len(n), n), , drop = FALSE] *
    t(weights)[rep(seq_len(n), each = n), , drop = FALSE]
  colSums(matrix(sigma, n * n) * pairs)
}

# The tangency portfolios of dates that all have one: `rounds` rounds of
# utility maximisers, then, for the dates they leave open, a golden-section
# search over the required excess mean along the frontier, with an exact
# solve on the active set of each date's best portfolio after every step.
tangency_search <- function(sigma, mu, excess, rf, top, bottom, total, lower,
                            upper, rounds = 3L, steps = 90L) {
  n_rows <- nrow(mu)
  n <- ncol(mu)
  # A portfolio the frontier did not give (a target just out of reach by
  # rounding) ranks below every other.
  ratio_of <- function(weights, rows) {
    risk <- portfolio_variance(weights, sigma[, , rows, drop = FALSE])
    ratio <- rowSums(excess[rows, , drop = FALSE] * weights) /
      sqrt(pmax(risk, 0))
    ratio[is.na(ratio)] <- -Inf
    list(ratio = ratio, variance = risk)
  }
  # The frontier from the least variance to the largest mean, in excess
  # means; where the least-variance portfolio loses money the search starts
  # at zero excess.
  low <- pmax(rowSums(excess * bottom), 0)
  high <- rowSums(excess * top)
  frontier_at <- function(excess_mean, rows) {
    weights <- roll_min_var(sigma[, , rows, drop = FALSE],
                            mu[rows, , drop = FALSE],
                            excess_mean + rf[rows] * total, total, lower,
                            upper)
    attributes(weights) <- NULL
    dim(weights) <- c(length(rows), n)
    weights
  }

  best <- bottom
  best_ratio <- ratio_of(bottom, seq_len(n_rows))$ratio
  top_ratio <- ratio_of(top, seq_len(n_rows))
  better <- which(top_ratio$ratio > best_ratio)
  best[better, ] <- top[better, ]
  best_ratio[better] <- top_ratio$ratio[better]
  biggest <- apply(sigma, 3L, function(s) max(diag(s)))
  # A variance this small with a positive excess mean: the ratio has no
  # bound.
  riskless <- function(variance, rows) {
    !is.na(variance) & variance <= 1e-14 * biggest[rows] * total^2
  }
  unbounded <- riskless(top_ratio$variance, seq_len(n_rows)) |
    (riskless(ratio_of(bottom, seq_len(n_rows))$variance,
              seq_len(n_rows)) & rowSums(excess * bottom) > 0)

  # The tangency portfolio also maximises the utility
  # excess'w - lambda / 2 w' Sigma w for lambda = excess'w / w' Sigma w at
  # that portfolio. The utility maximisers for that ratio taken at the best
  # portfolio so far (a few rounds, every date in one call) mostly hold the
  # tangency portfolio's active set or one close to it; the dates whose
  # exact solve settles there need no search.
  tried <- rep("", n_rows)
  result <- matrix(NA_real_, n_rows, n)
  open <- which(!unbounded)
  guess <- best
  for (round in seq_len(rounds)) {
    if (!length(open)) {
      break
    }
    moment <- ratio_of(guess[open, , drop = FALSE], open)
    aversion <- rowSums(excess[open, , drop = FALSE] *
                          guess[open, , drop = FALSE]) / moment$variance
    aversion[!is.finite(aversion) | aversion <= 0] <- 1 /
      biggest[open][!is.finite(aversion) | aversion <= 0]
    guess[open, ] <- unclass(roll_max_utility(
      excess[open, , drop = FALSE], sigma[, , open, drop = FALSE],
      if (length(open) > 1L) aversion else aversion[[1L]], total, lower,
      upper))
    done <- vapply(open, function(t) {
      if (anyNA(guess[t, ])) {
        return(FALSE)
      }
      side <- active_side(guess[t, ], lower, upper)
      tried[t] <<- paste(side, collapse = "")
      exact <- tangency_on_face(sigma[, , t], excess[t, ], side, total,
                                lower, upper)
      if (is.null(exact)) {
        return(FALSE)
      }
      result[t, ] <<- exact
      TRUE
    }, logical(1))
    open <- open[!done]
  }

  golden <- (sqrt(5) - 1) / 2
  a <- low
  b <- high
  c_mean <- b - golden * (b - a)
  d_mean <- a + golden * (b - a)
  c_weights <- d_weights <- matrix(NA_real_, n_rows, n)
  c_ratio <- d_ratio <- rep(NA_real_, n_rows)
  if (length(open)) {
    c_weights[open, ] <- frontier_at(c_mean[open], open)
    d_weights[open, ] <- frontier_at(d_mean[open], open)
    c_ratio[open] <- ratio_of(c_weights[open, , drop = FALSE], open)$ratio
    d_ratio[open] <- ratio_of(d_weights[open, , drop = FALSE], open)$ratio
  }
  for (step in seq_len(steps)) {
    if (!length(open)) {
      break
    }
    # The best portfolio seen so far, and an exact solve on its active set.
    for (side in list(list(c_weights, c_ratio), list(d_weights, d_ratio))) {
      gain <- open[side[[2L]][open] > best_ratio[open]]
      best[gain, ] <- side[[1L]][gain, ]
      best_ratio[gain] <- side[[2L]][gain]
    }
    unbounded[open] <- unbounded[open] |
      riskless(ratio_of(best[open, , drop = FALSE], open)$variance, open)
    done <- logical(length(open))
    for (k in seq_along(open)) {
      t <- open[k]
      if (unbounded[t]) {
        done[k] <- TRUE
        next
      }
      side <- active_side(best[t, ], lower, upper)
      key <- paste(side, collapse = "")
      if (key == tried[t]) {
        next
      }
      tried[t] <- key
      exact <- tangency_on_face(sigma[, , t], excess[t, ], side, total,
                                lower, upper)
      if (!is.null(exact)) {
        result[t, ] <- exact
        done[k] <- TRUE
      }
    }
    open <- open[!done]
    spread <- b[open] - a[open]
    settled <- spread <= 1e-10 * pmax(high[open] - low[open],
                                      .Machine$double.xmin)
    open <- open[!settled]
    if (!length(open)) {
      break
    }
    # Golden-section step on the dates still open.
    left <- c_ratio[open] < d_ratio[open]
    up <- open[left]
    down <- open[!left]
    a[up] <- c_mean[up]
    c_mean[up] <- d_mean[up]
    c_weights[up, ] <- d_weights[up, ]
    c_ratio[up] <- d_ratio[up]
    d_mean[up] <- a[up] + golden * (b[up] - a[up])
    b[down] <- d_mean[down]
    d_mean[down] <- c_mean[down]
    d_weights[down, ] <- c_weights[down, ]
    d_ratio[down] <- c_ratio[down]
    c_mean[down] <- b[down] - golden * (b[down] - a[down])
    fresh <- c(up, down)
    fresh_mean <- c(d_mean[up], c_mean[down])
    fresh_weights <- frontier_at(fresh_mean, fresh)
    fresh_ratio <- ratio_of(fresh_weights, fresh)$ratio
    in_up <- seq_along(up)
    in_down <- length(up) + seq_along(down)
    d_weights[up, ] <- fresh_weights[in_up, , drop = FALSE]
    d_ratio[up] <- fresh_ratio[in_up]
    c_weights[down, ] <- fresh_weights[in_down, , drop = FALSE]
    c_ratio[down] <- fresh_ratio[in_down]
  }
  # Dates no active set settled keep the best portfolio of the search.
  rest <- which(is.na(result[, 1L]) & !unbounded)
  result[rest, ] <- best[rest, ]
  result
}

# `a` unless it is NA.
`%|%` <- function(a, b) if (is.na(a)) b else a

# The side of its box each weight is on: "l" at the lower bound, "u" at the
# upper one, "f" between them.
active_side <- function(weights, lower, upper) {
  slack <- 1e-12 * max(1, abs(lower), abs(upper))
  ifelse(weights <= lower + slack, "l",
         ifelse(weights >= upper - slack, "u", "f"))
}

# The tangency portfolio on the active set `side`, repaired: a free weight
# that leaves its box is held at the bound it crossed, a held weight whose
# multiplier has the wrong sign is freed, and the system is solved again, a
# few times at most. Returns the weights once every condition of an optimum
# holds, NULL otherwise.
tangency_on_face <- function(sigma, excess, side, total, lower, upper) {
  # Scaling sigma and the excess means changes y and kappa, not w.
  sigma <- sigma / max(abs(diag(sigma)))
  excess <- excess / max(abs(excess))
  # At a vertex every weight sits on a bound; the budget then fixes one of
  # them, which the system takes as free (a singular system otherwise).
  if (all(side != "f")) {
    side[which(side == "u")[1L] %|% which(side == "l")[1L]] <- "f"
  }
  for (attempt in seq_len(2L * length(excess))) {
    face <- solve_face(sigma, excess, side, total, lower, upper)
    if (is.null(face)) {
      return(NULL)
    }
    if (!is.null(face$weights)) {
      return(face$weights)
    }
    side[face$move] <- face$to
  }
  NULL
}

# The linear system of the homogenised problem (y = kappa w) with the weights
# of `side` "l" and "u" held at their bounds:
#   minimise y' Sigma y  subject to  excess'y = 1, sum(y) = kappa total,
#   y_i = kappa bound_i for the held weights.
# The unknowns are the free y, kappa and the two multipliers. When the
# solution is feasible (kappa > 0, free weights in the box) and the
# multipliers of the held bounds have the signs of an optimum, it is the
# optimum of the convex problem: the result holds its `weights`. Otherwise
# it names the weight to `move` and the side to move it `to`; NULL when the
# system is singular.
solve_face <- function(sigma, excess, side, total, lower, upper) {
  n <- length(excess)
  free <- which(side == "f")
  held <- which(side != "f")
  bound <- ifelse(side[held] == "l", lower, upper)
  m <- length(free) + 1L
  # y = P u with u = (y_free, kappa).
  p <- matrix(0, n, m)
  p[cbind(free, seq_along(free))] <- 1
  p[held, m] <- bound
  h <- crossprod(p, sigma %*% p)
  a1 <- drop(crossprod(p, excess))
  a2 <- c(rep(1, length(free)), sum(bound) - total)
  kkt <- rbind(cbind(2 * h, -a1, -a2),
               c(a1, 0, 0),
               c(a2, 0, 0))
  if (rcond(kkt) < 1e-13) {
    return(NULL)
  }
  solution <- tryCatch(solve(kkt, c(rep(0, m), 1, 0)),
                       error = function(e) NULL)
  if (is.null(solution) || !all(is.finite(solution))) {
    return(NULL)
  }
  u <- solution[seq_len(m)]
  kappa <- u[m]
  if (kappa <= 0) {
    return(NULL)
  }
  y <- drop(p %*% u)
  w <- y / kappa
  slack <- 1e-10 * max(1, abs(lower), abs(upper))
  below <- pmax(lower - w[free], 0)
  above <- pmax(w[free] - upper, 0)
  if (max(below, above) > slack) {
    k <- which.max(pmax(below, above))
    return(list(move = free[k], to = if (below[k] > above[k]) "l" else "u"))
  }
  # Multipliers of the held bounds: at a lower bound the objective must not
  # fall by raising the weight, at an upper bound by lowering it.
  alpha <- solution[m + 1L]
  beta <- solution[m + 2L]
  curvature <- 2 * drop(sigma %*% y)
  gradient <- curvature - alpha * excess - beta
  scale <- max(abs(curvature), abs(alpha * excess), abs(beta))
  wrong <- rep(0, n)
  wrong[held] <- ifelse(side[held] == "l", -gradient[held], gradient[held])
  if (max(wrong) > 1e-9 * scale) {
    return(list(move = which.max(wrong), to = "f"))
  }
  w[held] <- bound
  w[free] <- pmin(pmax(w[free], lower), upper)
  list(weights = w)
}
