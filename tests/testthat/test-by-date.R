# Arguments given once or per date: a single target recycled, one risk
# aversion per date; and Rmetrics "timeSeries" in and out.

euro_moments <- local({
  returns <- diff(log(EuStockMarkets))
  moments <- roll_moments(returns, 250)
  dates <- seq(250, nrow(returns), by = 25)
  list(mu = moments$mu[dates, ], sigma = moments$sigma[, , dates],
       mu_ts = moments$mu, sigma_all = moments$sigma)
})

random_rows <- local({
  set.seed(41)
  n_rows <- 60
  list(mu = matrix(rnorm(n_rows * 14, 5e-4, 1e-3), n_rows, 14),
       sigma = random_covariances(14, n_rows, scale = 1e-4))
})

test_that("a single target stands for every date", {
  mu <- euro_moments$mu
  sigma <- euro_moments$sigma
  for (target in c(-1, 4e-4, 9e-4)) {
    expect_identical(roll_min_var(sigma, mu, target, upper = 0.6),
                     roll_min_var(sigma, mu, rep(target, nrow(mu)),
                                  upper = 0.6), info = target)
  }
  # Any other length keeps the native check and message.
  expect_error(roll_min_var(sigma, mu, c(4e-4, 5e-4)),
               "number of rows in 'mu' must equal the number of rows in 'target'",
               fixed = TRUE)
  # The time base of a "ts" mu survives, and a split call recycles per block.
  whole <- roll_min_var(euro_moments$sigma_all, euro_moments$mu_ts, 4e-4,
                        upper = 0.6)
  expect_identical(tsp(whole), tsp(euro_moments$mu_ts))
  expect_identical(roll_split(roll_min_var, euro_moments$sigma_all,
                              euro_moments$mu_ts, 4e-4, upper = 0.6,
                              chunks = 3), whole)
})

test_that("a constant lambda per date gives the weights of the scalar", {
  cases <- list(
    list(name = "EuStockMarkets", data = euro_moments, upper = 0.6),
    list(name = "14 random assets", data = random_rows, upper = 0.3)
  )
  for (case in cases) {
    n_rows <- nrow(case$data$mu)
    for (lambda in c(0.2, 5, 50, 2000)) {
      scalar <- roll_max_utility(case$data$mu, case$data$sigma, lambda,
                                 upper = case$upper)
      by_date <- roll_max_utility(case$data$mu, case$data$sigma,
                                  rep(lambda, n_rows), upper = case$upper)
      label <- paste(case$name, "lambda", lambda)
      expect_identical(is.na(by_date), is.na(scalar), label = label)
      expect_lt(max(abs(by_date - scalar), na.rm = TRUE), 1e-12,
                label = label)
    }
  }
})

test_that("each date takes its own lambda, 0 for the maximum mean", {
  mu <- euro_moments$mu
  sigma <- euro_moments$sigma
  n_rows <- nrow(mu)
  lambda <- rep(c(0, 3, 40, 0, 600), length.out = n_rows)
  # Row 3 has NA in its covariances and lambda 0: NA, as with a scalar 0.
  sigma[2, 1, 3] <- NA
  lambda[3] <- 0
  result <- roll_max_utility(mu, sigma, lambda, upper = 0.6)
  each <- t(vapply(seq_len(n_rows), function(t) {
    drop(roll_max_utility(mu[t, , drop = FALSE], sigma[, , t, drop = FALSE],
                          lambda[t], upper = 0.6))
  }, numeric(4)))
  expect_identical(unname(is.na(result)), is.na(unname(each)))
  expect_true(all(is.na(result[3, ])))
  expect_lt(max(abs(result - each), na.rm = TRUE), 1e-12)
  zero <- which(lambda == 0 & seq_len(n_rows) != 3)
  expect_identical(unclass(result)[zero, ],
                   unclass(roll_max_mean(mu[zero, ], upper = 0.6)))

  # Labels: dimnames, and the index of an xts or the time base of a ts.
  expect_identical(dimnames(result), dimnames(mu))
  mu_ts <- euro_moments$mu_ts
  lambda_ts <- seq(0, 100, length.out = nrow(mu_ts))
  ts_result <- roll_max_utility(mu_ts, euro_moments$sigma_all, lambda_ts,
                                upper = 0.6)
  expect_identical(tsp(ts_result), tsp(mu_ts))
  expect_identical(roll_split(roll_max_utility, mu_ts, euro_moments$sigma_all,
                              lambda_ts, upper = 0.6, chunks = 2), ts_result)
  skip_if_not_installed("xts")
  mu_xts <- xts::xts(unclass(mu), as.Date("2000-01-01") + seq_len(n_rows))
  xts_result <- roll_max_utility(mu_xts, euro_moments$sigma, lambda,
                                 upper = 0.6)
  expect_s3_class(xts_result, "xts")
  expect_identical(zoo::index(xts_result), zoo::index(mu_xts))
})

test_that("bad lambdas per date are named", {
  mu <- euro_moments$mu
  sigma <- euro_moments$sigma
  n_rows <- nrow(mu)
  ok <- rep(1, n_rows)
  cases <- list(
    list(replace(ok, 4, -2), "'lambda' must not be negative: entry 4 is -2"),
    list(replace(ok, 2, NA), "'lambda' must be finite: entry 2 is NA"),
    list(replace(ok, 7, Inf), "'lambda' must be finite: entry 7 is Inf"),
    list(ok[-1], "'lambda' must be one value or one value per row of 'mu'"),
    list(rep("1", n_rows), "'lambda' must be numeric"),
    # The scalar keeps the native check.
    list(-1, "'lambda' must be non-negative finite value")
  )
  for (case in cases) {
    expect_error(roll_max_utility(mu, sigma, case[[1]]), case[[2]],
                 fixed = TRUE)
  }
})

test_that("a timeSeries gives timeSeries moments and weights with its dates", {
  skip_if_not_installed("timeSeries")
  returns <- unclass(diff(log(EuStockMarkets)))[1:400, ]
  dates <- as.Date("1991-07-01") + 0:399
  series <- timeSeries::timeSeries(returns, dates)
  moments <- roll_moments(series, 250)
  plain <- roll_moments(returns, 250)

  expect_true(isS4(moments$mu))
  expect_true(methods::validObject(moments$mu))
  expect_identical(format(timeSeries::time(moments$mu)), format(dates))
  expect_equal(unname(as.matrix(moments$mu)), unname(plain$mu))
  expect_identical(colnames(moments$mu), colnames(returns))
  expect_identical(moments$sigma, plain$sigma)
  expect_equal(nrow(stats::window(moments$mu, dates[300], dates[310])), 11)
  expect_no_error(summary(moments$mu))

  weights <- list(
    roll_max_mean(moments$mu, upper = 0.6),
    roll_min_var(moments$sigma, moments$mu, 3e-4, upper = 0.6),
    roll_max_utility(moments$mu, moments$sigma, 20, upper = 0.6),
    roll_max_utility(moments$mu, moments$sigma, seq(0, 50, length.out = 400),
                     upper = 0.6)
  )
  expected <- list(
    roll_max_mean(plain$mu, upper = 0.6),
    roll_min_var(plain$sigma, plain$mu, 3e-4, upper = 0.6),
    roll_max_utility(plain$mu, plain$sigma, 20, upper = 0.6),
    roll_max_utility(plain$mu, plain$sigma, seq(0, 50, length.out = 400),
                     upper = 0.6)
  )
  for (k in seq_along(weights)) {
    expect_true(methods::validObject(weights[[k]]), info = k)
    expect_identical(format(timeSeries::time(weights[[k]])), format(dates),
                     info = k)
    expect_identical(unname(as.matrix(weights[[k]])),
                     unname(unclass(expected[[k]])), info = k)
    expect_identical(colnames(weights[[k]]), colnames(returns), info = k)
  }
})

test_that("roll_split() of a timeSeries gives what one call gives, dates included", {
  skip_if_not_installed("timeSeries")
  returns <- diff(log(EuStockMarkets))[1:400, ]
  series <- timeSeries::timeSeries(returns, as.Date("2000-01-01") + 0:399)
  moments <- roll_moments(series, width = 60)
  one_call <- roll_max_utility(moments$mu, moments$sigma, lambda = 10)
  expect_true(isS4(one_call))
  expect_identical(roll_split(roll_max_utility, moments$mu, moments$sigma,
                              lambda = 10, chunks = 3), one_call)
  expect_identical(roll_split(roll_min_var, moments$sigma, moments$mu, 1e-4, chunks = 2),
                   roll_min_var(moments$sigma, moments$mu, 1e-4))
})
