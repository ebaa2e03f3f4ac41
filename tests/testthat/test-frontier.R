# roll_frontier(): its points are roll_min_var() calls, its ends the least
# variance and the largest mean, and its structure.

frontier_moments <- local({
  moments <- roll_moments(diff(log(EuStockMarkets)), 250)
  dates <- seq(200, 1859, by = 15)   # the first dates lie before the window
  list(mu = moments$mu[dates, ], sigma = moments$sigma[, , dates],
       mu_ts = moments$mu, sigma_all = moments$sigma)
})

test_that("every point is the roll_min_var() call with its target", {
  set.seed(61)
  random <- list(mu = matrix(rnorm(30 * 8, 3e-4, 1e-3), 30, 8),
                 sigma = random_covariances(8, 30, scale = 1e-4))
  cases <- list(
    list(name = "EuStockMarkets", data = frontier_moments, points = 7,
         total = 1, lower = 0, upper = 0.6),
    list(name = "8 assets with short positions", data = random, points = 4,
         total = 1, lower = -0.2, upper = 0.5),
    list(name = "8 assets, budget 2", data = random, points = 2,
         total = 2, lower = 0, upper = 1)
  )
  for (case in cases) {
    mu <- case$data$mu
    sigma <- case$data$sigma
    frontier <- roll_frontier(mu, sigma, case$points, case$total, case$lower,
                              case$upper)
    n_rows <- nrow(mu)
    expect_identical(dim(frontier$weights),
                     as.integer(c(n_rows, ncol(mu), case$points)))
    for (k in seq_len(case$points)) {
      expect_identical(frontier$weights[, , k],
                       roll_min_var(sigma, mu, frontier$target[, k],
                                    case$total, case$lower, case$upper),
                       label = paste(case$name, "point", k))
    }
    # The ends: the least-variance portfolio and the largest mean.
    least <- roll_min_var(sigma, total = case$total, lower = case$lower,
                          upper = case$upper)
    top <- roll_max_mean(mu, total = case$total, lower = case$lower,
                         upper = case$upper)
    full <- !is.na(mu[, 1])
    expect_equal(unname(frontier$weights[full, , 1]), unname(least[full, ]),
                 tolerance = 1e-8, label = case$name)
    expect_equal(frontier$mean[full, case$points],
                 rowSums(mu * top)[full], tolerance = 1e-12,
                 label = case$name)
    # Along the frontier the mean and the risk grow.
    expect_true(all(diff(t(frontier$mean[full, ])) >= -1e-15),
                label = case$name)
    expect_true(all(diff(t(frontier$risk[full, ])) >= -1e-15),
                label = case$name)
    expect_true(all(frontier$mean[full, ] >= frontier$target[full, ] - 1e-15))
    t <- which(full)[2]
    w <- frontier$weights[t, , case$points]
    expect_equal(frontier$risk[[t, case$points]],
                 sqrt(drop(w %*% sigma[, , t] %*% w)), tolerance = 1e-12)
    # Dates before the first full window are NA throughout.
    expect_true(all(is.na(frontier$weights[!full, , ])))
    expect_true(all(is.na(frontier$risk[!full, ])))
  }
})

test_that("dates label every part of the result", {
  mu_ts <- frontier_moments$mu_ts
  frontier <- roll_frontier(mu_ts, frontier_moments$sigma_all, 3,
                            upper = 0.6)
  labels <- format(as.numeric(time(mu_ts)))
  expect_identical(dimnames(frontier$weights),
                   list(labels, colnames(mu_ts), c("1", "2", "3")))
  expect_identical(dimnames(frontier$risk), list(labels, c("1", "2", "3")))
  expect_identical(rownames(frontier$target), labels)
  expect_identical(rownames(frontier$mean), labels)

  mu <- frontier_moments$mu
  rownames(mu) <- sprintf("d%03d", seq_len(nrow(mu)))
  named <- roll_frontier(mu, frontier_moments$sigma, 2, upper = 0.6)
  expect_identical(dimnames(named$weights)[[1]], rownames(mu))
  expect_identical(named$weights[, , 2],
                   roll_min_var(frontier_moments$sigma, mu, named$target[, 2],
                                upper = 0.6))
  skip_if_not_installed("xts")
  dates <- as.Date("2003-02-01") + seq_len(nrow(mu))
  in_xts <- roll_frontier(xts::xts(unclass(frontier_moments$mu), dates),
                          frontier_moments$sigma, 2, upper = 0.6)
  expect_identical(rownames(in_xts$mean), format(dates))
})

test_that("points must be a whole number of at least 2", {
  for (points in list(1, 2.5, NA, "3", c(2, 3))) {
    expect_error(roll_frontier(frontier_moments$mu, frontier_moments$sigma,
                               points),
                 "'points' must be a whole number of at least 2",
                 fixed = TRUE)
  }
})
