# roll_max_sharpe() against the homogenised convex problem solved by
# quadprog, its dates without an answer, and its labels.

# The tangency portfolio of one date from quadprog: minimise y' Sigma y with
# (mu - rf)'y = 1 and lower kappa <= y_i <= upper kappa, where
# kappa = sum(y) / total >= 0; then w = y / kappa. Sigma and the excess
# means are scaled first (w does not change).
qp_max_sharpe <- function(sigma, mu, rf = 0, total = 1, lower = 0, upper = 1) {
  n <- length(mu)
  excess <- mu - rf
  sigma <- sigma / max(diag(sigma))
  excess <- excess / max(abs(excess))
  ones <- matrix(1, n, n)
  amat <- cbind(excess, diag(n) - lower / total * ones,
                upper / total * ones - diag(n), rep(1, n))
  y <- quadprog::solve.QP(2 * sigma, rep(0, n), amat,
                          c(1, rep(0, 2 * n), 0), meq = 1)$solution
  total * y / sum(y)
}

sharpe_ratio <- function(w, sigma, mu, rf = 0, total = 1) {
  (sum(mu * w) - rf * total) / sqrt(drop(w %*% sigma %*% w))
}

euro <- local({
  moments <- roll_moments(diff(log(EuStockMarkets)), 250)
  dates <- seq(250, 1859, by = 9)
  list(mu = moments$mu[dates, ], sigma = moments$sigma[, , dates],
       mu_ts = moments$mu, sigma_all = moments$sigma)
})

random_problem <- function(n, n_rows, seed) {
  set.seed(seed)
  list(mu = matrix(rnorm(n_rows * n, 4e-4, 8e-4), n_rows, n),
       sigma = random_covariances(n, n_rows, scale = 1e-4))
}

test_that("tangency weights agree with the homogenised problem", {
  skip_if_not_installed("quadprog")
  cases <- list(
    list(name = "EuStockMarkets, at most 60%", data = euro, rf = 0,
         total = 1, lower = 0, upper = 0.6),
    list(name = "EuStockMarkets, long only, rf per date", data = euro,
         rf = seq(0, 2e-4, length.out = nrow(euro$mu)), total = 1,
         lower = 0, upper = 1),
    list(name = "14 assets, at most 30%", data = random_problem(14, 40, 51),
         rf = 1e-4, total = 1, lower = 0, upper = 0.3),
    list(name = "8 assets, short positions", data = random_problem(8, 40, 52),
         rf = 0, total = 1, lower = -0.3, upper = 0.8),
    list(name = "6 assets, budget 2", data = random_problem(6, 40, 53),
         rf = 2e-4, total = 2, lower = 0, upper = 0.7)
  )
  for (case in cases) {
    mu <- case$data$mu
    sigma <- case$data$sigma
    n_rows <- nrow(mu)
    rf <- rep_len(case$rf, n_rows)
    weights <- roll_max_sharpe(mu, sigma, case$rf, case$total, case$lower,
                               case$upper)
    # NA exactly where no feasible portfolio beats the risk-free rate.
    best_mean <- rowSums(mu * roll_max_mean(mu, total = case$total,
                                            lower = case$lower,
                                            upper = case$upper))
    answered <- which(best_mean > rf * case$total)
    expect_identical(which(!is.na(weights[, 1])), answered,
                     label = case$name)
    expect_gt(length(answered), n_rows / 3)
    worst <- 0
    for (t in answered) {
      reference <- qp_max_sharpe(sigma[, , t], mu[t, ], rf[t], case$total,
                                 case$lower, case$upper)
      worst <- max(worst, abs(weights[t, ] - reference))
    }
    expect_lt(worst, 1e-8, label = case$name)
    w <- unclass(weights)[answered, , drop = FALSE]
    expect_lt(max(abs(rowSums(w) - case$total)), 1e-12, label = case$name)
    expect_true(all(w >= case$lower & w <= case$upper), label = case$name)
  }
})

test_that("two uncorrelated assets split by excess mean over variance", {
  # Interior tangency: w proportional to Sigma^-1 (mu - rf).
  sigma <- repeat_slices(diag(c(0.04, 0.01)), 2)
  mu <- rbind(c(0.10, 0.05), c(0.10, 0.02))
  weights <- roll_max_sharpe(mu, sigma, rf = 0.01)
  share <- function(m) (m - 0.01) / c(0.04, 0.01) / sum((m - 0.01) / c(0.04, 0.01))
  expect_equal(weights[1, ], share(mu[1, ]), tolerance = 1e-12)
  expect_equal(weights[2, ], share(mu[2, ]), tolerance = 1e-12)
  # With at most 55% in one asset the second row's tangency sits on the bound.
  capped <- roll_max_sharpe(mu, sigma, rf = 0.01, upper = 0.55)
  expect_equal(capped[1, ], c(0.45, 0.55), tolerance = 1e-12)
  # One asset: the whole budget whenever it beats the risk-free rate.
  expect_identical(roll_max_sharpe(matrix(c(0.1, 0.005, 0.2), 3), c(1, 2, 3),
                                   rf = 0.01, total = 0.5),
                   matrix(c(0.5, NA, 0.5), 3))
})

test_that("dates without an answer give rows of NA", {
  base <- matrix(c(0.04, 0.01, 0.01, 0.09), 2)
  sigma <- repeat_slices(base, 6)
  mu <- matrix(c(0.10, 0.20), 6, 2, byrow = TRUE)
  mu[1, 2] <- NA                      # NA in the means
  sigma[1, 2, 2] <- sigma[2, 1, 2] <- NA   # NA in the covariances
  mu[3, ] <- c(-0.01, 0.005)          # nothing beats rf = 0.01
  sigma[, , 4] <- matrix(c(1, 2, 2, 1), 2)   # indefinite
  sigma[, , 5] <- diag(c(0, 1))       # asset 1 earns 0.10 without risk
  weights <- roll_max_sharpe(mu, sigma, rf = 0.01)
  expect_true(all(is.na(weights[1:5, ])))
  expect_false(anyNA(weights[6, ]))
  # An NA risk-free rate on a date is a date with NA in its data.
  expect_true(all(is.na(roll_max_sharpe(mu[6, , drop = FALSE],
                                        sigma[, , 6, drop = FALSE],
                                        rf = NA_real_))))
})

test_that("a singular covariance matrix gives a portfolio of the best ratio", {
  skip_if_not_installed("quadprog")
  set.seed(54)
  a <- matrix(rnorm(16), 4)
  base <- crossprod(a) / 4 + diag(0.1, 4)
  # Asset 5 repeats asset 2: the pair acts as one asset with twice the room.
  sigma <- rbind(cbind(base, base[, 2]), c(base[2, ], base[2, 2]))
  mu <- c(0.3, 0.5, 0.2, 0.1, 0.5)
  for (upper in c(0.2, 0.4)) {
    weights <- roll_max_sharpe(matrix(mu, 1), array(sigma, c(5, 5, 1)),
                               upper = upper)
    # The merged problem: asset 2 up to twice the bound.
    n <- 4
    caps <- c(upper, 2 * upper, upper, upper)
    amat <- cbind(mu[1:4], diag(n),
                  vapply(1:n, function(i) caps[i] - (1:n == i), numeric(n)),
                  rep(1, n))
    y <- quadprog::solve.QP(2 * base, rep(0, n), amat, c(1, rep(0, 2 * n), 0),
                            meq = 1)$solution
    expect_equal(sharpe_ratio(weights[1, ], sigma, mu),
                 sharpe_ratio(y / sum(y), base, mu[1:4]), tolerance = 1e-10)
    expect_equal(sum(weights), 1, tolerance = 1e-12)
    expect_true(all(weights >= 0 & weights <= upper + 1e-15))
  }
})

test_that("the frontier search alone finds the same portfolios", {
  # Without the rounds of utility maximisers every date goes through the
  # golden-section search and the exact solve on its best active set.
  mu <- euro$mu
  sigma <- euro$sigma
  expected <- roll_max_sharpe(mu, sigma, upper = 0.6)
  rows <- which(!is.na(expected[, 1]))
  top <- unclass(roll_max_mean(mu, upper = 0.6))[rows, ]
  bottom <- unclass(roll_min_var(sigma, upper = 0.6))[rows, ]
  plain <- unclass(mu)[rows, ]
  searched <- plomvex:::tangency_search(
    sigma = sigma[, , rows], mu = plain, excess = plain, rf = rep(0, length(rows)),
    top = top, bottom = bottom, total = 1, lower = 0, upper = 0.6,
    rounds = 0L)
  expect_lt(max(abs(searched - unclass(expected)[rows, ])), 1e-12)
})

test_that("labels, per-date rates, splitting and bad arguments", {
  mu_ts <- euro$mu_ts
  rf <- seq(0, 1e-4, length.out = nrow(mu_ts))
  whole <- roll_max_sharpe(mu_ts, euro$sigma_all, rf, upper = 0.6)
  expect_identical(tsp(whole), tsp(mu_ts))
  expect_identical(colnames(whole), colnames(mu_ts))
  expect_identical(roll_split(roll_max_sharpe, mu_ts, euro$sigma_all, rf,
                              upper = 0.6, chunks = 3), whole)
  expect_error(roll_max_sharpe(euro$mu, euro$sigma, rf = c(0, 1)),
               "'rf' must be one finite number or one per row of 'mu'",
               fixed = TRUE)
  expect_error(roll_max_sharpe(euro$mu, euro$sigma, rf = Inf),
               "'rf' must be one finite number or one per row of 'mu'",
               fixed = TRUE)
  expect_error(roll_max_sharpe(euro$mu, euro$sigma[, , -1]),
               "'sigma' must have one n x n slice per row of 'mu'",
               fixed = TRUE)
  # The box is checked by the native routines, with their messages.
  expect_error(roll_max_sharpe(euro$mu, euro$sigma, upper = 0.2))
  skip_if_not_installed("xts")
  dates <- as.Date("2001-01-01") + seq_len(nrow(euro$mu))
  mu_xts <- xts::xts(unclass(euro$mu), dates)
  result <- roll_max_sharpe(mu_xts, euro$sigma, upper = 0.6)
  expect_s3_class(result, "xts")
  expect_identical(zoo::index(result), zoo::index(mu_xts))
  expect_equal(unclass(result), unclass(roll_max_sharpe(euro$mu, euro$sigma,
                                                        upper = 0.6)),
               ignore_attr = TRUE)
})
