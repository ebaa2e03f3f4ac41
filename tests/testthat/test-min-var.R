# Rolling minimum variance, with and without a per-row mean target.

test_that("worked examples", {
  sigma <- repeat_slices(diag(2), 3)
  expect_equal(roll_min_var(sigma), matrix(0.5, 3, 2), tolerance = 1e-12)

  mu <- matrix(c(1, 2), 3, 2, byrow = TRUE)
  result <- roll_min_var(sigma, mu, c(1.2, 1.8, 2.5))
  expect_equal(result[1:2, ], rbind(c(0.5, 0.5), c(0.2, 0.8)), tolerance = 1e-12)
  expect_true(all(is.na(result[3, ])))

  # A dense covariance: the long-only minimum variance of three assets.
  s <- matrix(c(4, 1, 0, 1, 2, 0.5, 0, 0.5, 1), 3)
  unconstrained <- solve(s, rep(1, 3)) / sum(solve(s, rep(1, 3)))
  expect_equal(roll_min_var(repeat_slices(s, 1))[1, ], unconstrained, tolerance = 1e-10)
})

test_that("the target variant with one asset and a plain vector sigma", {
  result <- roll_min_var(c(0.04, 0.09, NA, 0.01), mu = matrix(c(0.1, 0.2, 0.3, 0.1), 4),
                         target = c(0.05, 0.25, 0.1, NA), total = 1)
  expect_identical(result, matrix(c(1, NA, NA, NA), 4))
})

test_that("NA in sigma, mu or target makes only that row NA", {
  sigma <- repeat_slices(diag(c(1, 2, 3)), 4)
  sigma[2, 2, 3] <- NA
  mu <- matrix(c(0.1, 0.2, 0.3), 4, 3, byrow = TRUE)
  mu[2, 1] <- NaN
  target <- c(0, 0, 0, NA)
  expect_identical(which(is.na(roll_min_var(sigma)[, 1])), 3L)
  expect_identical(which(is.na(roll_min_var(sigma, mu, target)[, 1])), 2:4)
})

test_that("zero rows in both variants", {
  sigma <- array(numeric(0), c(3, 3, 0))
  expect_identical(dim(roll_min_var(sigma)), c(0L, 3L))
  expect_identical(dim(roll_min_var(sigma, matrix(numeric(0), 0, 3), numeric(0))),
                   c(0L, 3L))
})

test_that("labels: sigma's asset names without a target, mu's labels with one", {
  sigma <- repeat_slices(diag(2), 2, names = c("A", "B"))
  dimnames(sigma)[[3]] <- c("t1", "t2")
  expect_identical(dimnames(roll_min_var(sigma)), list(NULL, c("A", "B")))

  mu <- matrix(c(1, 2), 2, 2, byrow = TRUE, dimnames = list(c("d1", "d2"), c("x", "y")))
  expect_identical(dimnames(roll_min_var(sigma, mu, c(1, 1))), dimnames(mu))

  skip_if_not_installed("xts")
  dates <- as.Date("2024-03-01") + 0:1
  mu_xts <- xts::xts(unname(mu), dates)
  result <- roll_min_var(sigma, mu_xts, c(1, 1.8))
  expect_s3_class(result, "xts")
  expect_identical(zoo::index(result), zoo::index(mu_xts))
  expect_equal(unname(zoo::coredata(result)), rbind(c(0.5, 0.5), c(0.2, 0.8)),
               tolerance = 1e-12)
})

test_that("failures, in the order they are checked", {
  s2 <- repeat_slices(diag(2), 2)
  mu2 <- matrix(1, 2, 2)
  cases <- list(
    list(list(s2, mu = mu2), "requires both 'mu' and 'target'"),
    list(list(s2, target = 1, lower = NA), "requires both 'mu' and 'target'"),
    # Without a target.
    list(list(c(1, 2, 3)), "'sigma' must be cube"),
    list(list(diag(2)), "'sigma' must be cube"),
    list(list(array(1, c(2, 2, 2, 1))), "'sigma' must be cube"),
    list(list(array(1, c(2, 3, 2))), "dimensions of 'sigma' must be square"),
    list(list(array(1, c(15, 15, 1))), "value of 'n_cols' must be between 1 and 14"),
    list(list(array(1, c(0, 0, 1))), "value of 'n_cols' must be between 1 and 14"),
    list(list(s2, lower = Inf), "'lower' must be finite value"),
    list(list(s2, total = 2.5), "value of 'total' must be between 0.000000 and 2.000000"),
    # With a target.
    list(list(s2, mu = c(1, 2), target = c(1, 1)), "Not a matrix."),
    list(list(s2, mu = mu2, target = list(1, 1)),
         "Not compatible with requested type: [type=list; target=double]."),
    # One target stands for every date (test-by-date.R); other lengths fail.
    list(list(s2, mu = mu2, target = c(1, 1, 1)),
         "number of rows in 'mu' must equal the number of rows in 'target'"),
    list(list(c(1, 1), mu = mu2, target = c(1, 1)),
         "number of columns in 'mu' must be one for univariate 'sigma'"),
    list(list(c(1, 1, 1), mu = matrix(1, 2, 1), target = c(1, 1)),
         "number of rows in 'mu' must equal the number of rows in 'sigma'"),
    list(list(matrix(1, 2, 2), mu = mu2, target = c(1, 1)), "'sigma' must be cube"),
    list(list(repeat_slices(diag(2), 3), mu = mu2, target = c(1, 1)),
         "number of rows in 'mu' must equal the number of rows in 'sigma'"),
    list(list(repeat_slices(diag(3), 2), mu = mu2, target = c(1, 1)),
         "number of columns in 'mu' must equal the number of columns in 'sigma'"),
    list(list(array(1, c(3, 2, 2)), mu = mu2, target = c(1, 1)),
         "dimensions of 'sigma' must be square"),
    list(list(array(1, c(15, 15, 2)), mu = matrix(1, 2, 15), target = c(1, 1)),
         "value of 'n_cols' must be between 1 and 14"),
    list(list(s2, mu = mu2, target = c(1, 1), lower = 1, upper = 0),
         "value of 'lower' must be less than or equal to value of 'upper'")
  )
  expect_failures(roll_min_var, cases)
})
