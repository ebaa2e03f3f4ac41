# The package against independent solvers on rows where the optimum is
# unique: quadprog for the quadratic problems (positive-definite rows), the
# sorted greedy fill for maximum mean (distinct means). Larger n is compared
# by bench/peers.R.

peer_boxes <- c("long_only", "long_short", "tight_upper", "total_zero")

# Reachable range of the portfolio mean under the budget and box.
mean_range <- function(mu, box) {
  hi <- sum(mu * do.call(greedy_max_mean, c(list(mu = mu), box)))
  lo <- sum(mu * do.call(greedy_max_mean, c(list(mu = -mu), box)))
  c(lo, hi)
}

test_that("quadratic problems match quadprog on random positive-definite rows", {
  skip_if_not_installed("quadprog")
  set.seed(11)
  for (n in 2:5) for (bf in peer_boxes) {
    box <- gen_box(bf, n)
    nr <- 2L
    sigma <- array(unlist(lapply(seq_len(nr), function(t) pd_cov(n))), c(n, n, nr))
    mu <- matrix(rnorm(nr * n, 0.1, 0.2), nr, n)
    target <- vapply(seq_len(nr), function(t) {
      r <- mean_range(mu[t, ], box)
      r[1] + c(0.3, 0.9)[t] * diff(r)
    }, 0)
    lambda <- c(1, 4)[n %% 2L + 1L]
    got <- list(
      min_var = do.call(roll_min_var, c(list(sigma), box)),
      min_var_target = do.call(roll_min_var, c(list(sigma, mu, target), box)),
      max_utility = do.call(roll_max_utility, c(list(mu, sigma, lambda), box)))
    for (t in seq_len(nr)) {
      S <- sigma[, , t]
      want <- list(
        min_var = do.call(qp_min_var, c(list(S), box)),
        min_var_target = do.call(qp_min_var_target, c(list(S, mu[t, ], target[t]), box)),
        max_utility = do.call(qp_max_utility, c(list(S, mu[t, ], lambda), box)))
      for (p in names(want)) {
        expect_equal(unname(got[[p]][t, ]), want[[p]], tolerance = 1e-7,
                     label = sprintf("%s n=%d %s row %d", p, n, bf, t))
      }
    }
  }
})

test_that("constrained regression matches quadprog and least squares", {
  skip_if_not_installed("quadprog")
  set.seed(12)
  for (n in 1:5) for (bf in peer_boxes) {
    box <- gen_box(bf, n)
    nr <- 2L
    xx <- array(0, c(n, n, nr))
    xy <- array(0, c(n, 1L, nr))
    for (t in seq_len(nr)) {
      x <- matrix(rnorm(30L * n), 30L, n)
      y <- x %*% (rep(1 / n, n) + rnorm(n, sd = 0.3)) + rnorm(30L, sd = 0.2)
      xx[, , t] <- crossprod(x)
      xy[, , t] <- crossprod(x, y)
    }
    got <- do.call(roll_min_rss, c(list(xx, xy), box))
    for (t in seq_len(nr)) {
      want <- do.call(qp_max_utility, c(list(xx[, , t], xy[, , t], 1), box))
      expect_equal(got[t, ], want, tolerance = 1e-7,
                   label = sprintf("min_rss n=%d %s row %d", n, bf, t))
    }
  }
  # Without binding bounds the answer is the equality-constrained least
  # squares fit.
  x <- matrix(rnorm(200), 50, 4)
  y <- x %*% c(0.1, 0.2, 0.3, 0.4) + rnorm(50, sd = 0.01)
  kkt <- rbind(cbind(crossprod(x), 1), c(1, 1, 1, 1, 0))
  exact <- solve(kkt, c(crossprod(x, y), 1))[1:4]
  got <- roll_min_rss(array(crossprod(x), c(4, 4, 1)),
                      array(crossprod(x, y), c(4, 1, 1)), lower = -5, upper = 5)
  expect_equal(as.vector(got), exact, tolerance = 1e-10)
})

test_that("maximum mean with distinct means is the greedy fill", {
  set.seed(13)
  for (n in 1:5) for (bf in c(peer_boxes, "total_at_lower", "total_at_upper")) {
    box <- gen_box(bf, n)
    mu <- matrix(rnorm(4L * n), 4L, n)
    got <- do.call(roll_max_mean, c(list(mu), box))
    want <- t(apply(mu, 1, function(m) do.call(greedy_max_mean, c(list(m), box))))
    expect_equal(unclass(got), matrix(want, 4L), tolerance = 1e-10,
                 label = sprintf("max_mean n=%d %s", n, bf))
  }
})

test_that("rolling moments of EuStockMarkets give the peers' answers", {
  skip_if_not_installed("quadprog")
  ends <- c(250L, 600L, 900L, 1300L, 1700L, 1859L)
  m <- eustock_moments(ends)
  r <- m$returns
  box <- list(total = 1, lower = 0, upper = 0.5)
  target <- vapply(seq_along(ends), function(t) {
    rg <- mean_range(m$mu[t, ], box)
    rg[1] + 0.7 * diff(rg)
  }, 0)
  got <- list(
    max_mean = do.call(roll_max_mean, c(list(m$mu), box)),
    min_var = do.call(roll_min_var, c(list(m$sigma), box)),
    min_var_target = do.call(roll_min_var, c(list(m$sigma, m$mu, target), box)),
    max_utility = do.call(roll_max_utility, c(list(m$mu, m$sigma, 5), box)))
  x <- r[, c("SMI", "CAC", "FTSE")]
  y <- r[, "DAX"]
  xx <- vapply(ends, function(e) crossprod(x[(e - 249L):e, ]), matrix(0, 3, 3))
  xy <- vapply(ends, function(e) crossprod(x[(e - 249L):e, ], y[(e - 249L):e]),
               matrix(0, 3, 1))
  rss <- roll_min_rss(xx, xy)
  for (t in seq_along(ends)) {
    S <- m$sigma[, , t]
    # daily covariances are ~1e-4: scale them up for quadprog's benefit, the
    # minimiser does not change
    want <- list(
      max_mean = do.call(greedy_max_mean, c(list(m$mu[t, ]), box)),
      min_var = do.call(qp_min_var, c(list(S * 1e4), box)),
      min_var_target = do.call(qp_min_var_target, c(list(S * 1e4, m$mu[t, ], target[t]), box)),
      max_utility = do.call(qp_max_utility, c(list(S * 1e4, m$mu[t, ] * 1e4, 5), box)))
    for (p in names(want)) {
      expect_equal(unname(got[[p]][t, ]), want[[p]], tolerance = 1e-7,
                   label = sprintf("EuStockMarkets %s window ending %d", p, ends[t]))
    }
    expect_equal(unname(rss[t, ]), qp_max_utility(xx[, , t], xy[, , t], 1),
                 tolerance = 1e-7,
                 label = sprintf("EuStockMarkets min_rss window ending %d", ends[t]))
  }
})
