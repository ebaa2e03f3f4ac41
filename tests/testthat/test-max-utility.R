# Rolling maximum mean-variance utility.

test_that("worked examples", {
  sigma <- repeat_slices(diag(2), 2)
  mu <- rbind(c(1, 2), c(1, 4))
  expect_equal(roll_max_utility(mu, sigma, lambda = 2),
               rbind(c(0.25, 0.75), c(0, 1)), tolerance = 1e-12)

  # Interior optimum: w = (Sigma^-1 (mu - nu 1)) / lambda with sum(w) = 1.
  s <- matrix(c(2, 0.5, 0.5, 1), 2)
  m <- c(0.3, 0.2)
  inv <- solve(s)
  nu <- (sum(inv %*% m) - 3) / sum(inv)
  expected <- drop(inv %*% (m - nu)) / 3
  expect_equal(drop(roll_max_utility(matrix(m, 1), repeat_slices(s, 1), lambda = 3)),
               expected, tolerance = 1e-10)
})

test_that("lambda = 0 maximises the mean alone", {
  mu <- rbind(c(0.1, 0.3, 0.2), c(0.2, 0.2, 0.1))
  sigma <- repeat_slices(diag(3), 2)
  result <- roll_max_utility(mu, sigma, lambda = 0, upper = 0.6)
  expect_equal(result[1, ], c(0, 0.6, 0.4), tolerance = 1e-12)
  expect_equal(sum(result[2, ]), 1, tolerance = 1e-12)
  expect_equal(sum(result[2, 1:2]), 1, tolerance = 1e-12)
  # A negative zero is not below zero.
  expect_identical(roll_max_utility(mu, sigma, lambda = -0, upper = 0.6), result)
})

test_that("one asset with plain-vector sigma, NA rows", {
  result <- roll_max_utility(matrix(c(0.1, NA, 0.3, 0.2), 4), c(1, 1, NA, 2),
                             total = 0.5, lower = 0, upper = 1)
  expect_identical(result, matrix(c(0.5, NA, NA, 0.5), 4))

  mu <- rbind(c(0.1, 0.2), c(NaN, 0.2), c(0.1, 0.2))
  sigma <- repeat_slices(diag(2), 3)
  sigma[1, 2, 3] <- NA
  expect_identical(which(is.na(roll_max_utility(mu, sigma)[, 2])), 2:3)
})

test_that("zero rows, labels and xts", {
  expect_identical(dim(roll_max_utility(matrix(numeric(0), 0, 2),
                                        array(numeric(0), c(2, 2, 0)))), c(0L, 2L))
  mu <- matrix(c(1, 2), 1, dimnames = list("d1", c("A", "B")))
  expect_identical(dimnames(roll_max_utility(mu, repeat_slices(diag(2), 1))),
                   dimnames(mu))
  skip_if_not_installed("xts")
  dates <- as.Date("2024-01-01") + 0:1
  mu_xts <- xts::xts(rbind(c(1, 2), c(1, 4)), dates)
  result <- roll_max_utility(mu_xts, repeat_slices(diag(2), 2), lambda = 2)
  expect_s3_class(result, "xts")
  expect_identical(zoo::index(result), zoo::index(mu_xts))
})

test_that("failures, in the order they are checked", {
  mu <- matrix(1, 2, 2)
  s2 <- repeat_slices(diag(2), 2)
  cases <- list(
    list(list(mu, c(1, 1)), "number of columns in 'mu' must be one for univariate 'sigma'"),
    list(list(matrix(1, 2, 1), c(1, 1, 1)),
         "number of rows in 'mu' must equal the number of rows in 'sigma'"),
    list(list(mu, matrix(1, 2, 2)), "'sigma' must be cube"),
    list(list(mu, repeat_slices(diag(2), 3), lambda = -1),
         "number of rows in 'mu' must equal the number of rows in 'sigma'"),
    list(list(mu, repeat_slices(diag(3), 2)),
         "number of columns in 'mu' must equal the number of columns in 'sigma'"),
    list(list(mu, array(1, c(3, 2, 2))), "dimensions of 'sigma' must be square"),
    list(list(matrix(1, 2, 15), array(1, c(15, 15, 2))),
         "value of 'n_cols' must be between 1 and 14"),
    list(list(mu, s2, lambda = -1, lower = NA), "'lambda' must be non-negative finite value"),
    list(list(mu, s2, lambda = NA), "'lambda' must be non-negative finite value"),
    list(list(mu, s2, lambda = Inf, total = 7), "'lambda' must be non-negative finite value"),
    list(list(mu, s2, lower = NA), "'lower' must be finite value"),
    list(list(mu, s2, total = 3), "value of 'total' must be between 0.000000 and 2.000000")
  )
  expect_failures(roll_max_utility, cases)
})
