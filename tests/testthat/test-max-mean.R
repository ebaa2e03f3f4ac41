# Rolling maximum mean, and the checks and row rules every problem shares.

test_that("worked examples", {
  cases <- list(
    list(mu = c(0.1, 0.2, 0.3), args = list(), expected = c(0, 0, 1)),
    list(mu = c(0.1, 0.2, 0.3), args = list(upper = 0.5), expected = c(0, 0.5, 0.5)),
    list(mu = c(0.3, 0.2, 0.1), args = list(lower = -1, upper = 1), expected = c(1, 1, -1)),
    # Ties: the largest mask wins, which may be a non-vertex candidate.
    list(mu = c(1, 1), args = list(), expected = c(1, 0)),
    list(mu = c(0, 0), args = list(), expected = c(0, 1)),
    list(mu = c(1, 1, 1), args = list(), expected = c(1, 0, 0)),
    list(mu = c(0.1, 0.2, 0.3), args = list(total = 3, upper = 1), expected = c(1, 1, 1)),
    list(mu = c(0.1, 0.2, 0.3), args = list(total = 1.5, lower = 0.5, upper = 0.5),
         expected = c(0.5, 0.5, 0.5))
  )
  for (case in cases) {
    mu <- rbind(case$mu, case$mu)
    result <- do.call(roll_max_mean, c(list(mu), case$args))
    expect_equal(result, rbind(case$expected, case$expected, deparse.level = 0),
                 tolerance = 1e-12, info = paste(case$mu, collapse = " "))
  }
})

test_that("rows with NA, NaN or huge means are NA, and only those", {
  mu <- rbind(c(0.1, 0.2, 0.3), c(NA, 0.2, 0.3), c(0.1, NaN, 0.3), c(0.3, 0.2, 0.1))
  result <- roll_max_mean(mu)
  expect_identical(is.na(result), matrix(rep(c(FALSE, TRUE, TRUE, FALSE), 3), 4))
  expect_equal(result[c(1, 4), ], rbind(c(0, 0, 1), c(1, 0, 0)), tolerance = 1e-12)

  one_asset <- roll_max_mean(matrix(c(0.5, NA, 1e9, -2, NaN), 5), total = 0.7,
                             lower = -1, upper = 1)
  expect_identical(one_asset, matrix(c(0.7, NA, NA, 0.7, NA), 5))
})

test_that("zero rows give a zero-row matrix with the input's columns", {
  mu <- matrix(numeric(0), 0, 3, dimnames = list(NULL, c("A", "B", "C")))
  result <- roll_max_mean(mu)
  expect_identical(dim(result), c(0L, 3L))
  expect_identical(colnames(result), c("A", "B", "C"))
  # Fourteen assets are accepted.
  expect_identical(dim(roll_max_mean(matrix(numeric(0), 0, 14))), c(0L, 14L))
})

test_that("box-and-budget and asset-count checks, in order", {
  mu <- matrix(c(0.1, 0.2, 0.3), 1)
  cases <- list(
    list(list(matrix(0.1, 1, 15)), "value of 'n_cols' must be between 1 and 14"),
    list(list(matrix(numeric(0), 1, 0)), "value of 'n_cols' must be between 1 and 14"),
    list(list(mu, lower = NA), "'lower' must be finite value"),
    list(list(mu, lower = NaN, upper = NA, total = NA), "'lower' must be finite value"),
    list(list(mu, lower = -Inf), "'lower' must be finite value"),
    list(list(mu, upper = Inf), "'upper' must be finite value"),
    list(list(mu, upper = NA_real_, total = 99), "'upper' must be finite value"),
    list(list(mu, lower = 2, upper = 1, total = 99),
         "value of 'lower' must be less than or equal to value of 'upper'"),
    list(list(mu, total = NaN), "'total' must be finite value"),
    list(list(mu, total = Inf), "'total' must be finite value"),
    list(list(mu, total = 3.0000001), "value of 'total' must be between 0.000000 and 3.000000"),
    list(list(mu, total = -0.1, lower = 0, upper = 0.5),
         "value of 'total' must be between 0.000000 and 1.500000"),
    list(list(matrix(1, 1, 2), total = 5, lower = -1.25, upper = 2),
         "value of 'total' must be between -2.500000 and 4.000000")
  )
  expect_failures(roll_max_mean, cases)
  # Limits themselves are accepted.
  expect_equal(roll_max_mean(mu, total = 3), matrix(1, 1, 3), tolerance = 1e-12)
  expect_equal(roll_max_mean(mu, total = 0), matrix(c(0, 0, 0), 1), tolerance = 1e-12)
})

test_that("sigma and target only warn, sigma first, and change nothing", {
  mu <- rbind(c(0.1, 0.2, 0.3), c(0.3, 0.1, 0.2))
  plain <- roll_max_mean(mu)
  warnings <- character(0)
  result <- withCallingHandlers(
    roll_max_mean(mu, sigma = array(1, c(3, 3, 2)), target = 1),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warnings, c("'sigma' is not supported", "'target' is not supported"))
  expect_identical(result, plain)
  # The warnings come before the checks.
  expect_warning(
    expect_error(roll_max_mean(matrix(1, 1, 15), sigma = 1), "between 1 and 14"),
    "'sigma' is not supported")
})

test_that("rows settled from the greedy fill and by the search, mixed, give each row's own weights", {
  # A call reuses its row system from row to row: rows settled directly from
  # the fill (distinct means), rows the search settles (ties across the
  # fill's boundary, a partial weight at a tied mean, means beyond the
  # shortcut's data limit) and NA rows, interleaved, must give exactly what
  # each row gives in a call of its own.
  set.seed(19)
  for (n in c(4L, 7L)) {
    upper <- 2.5 / n
    distinct <- matrix(rnorm(6 * n), 6)
    tied <- matrix(sample(c(0.1, 0.2), 4 * n, replace = TRUE), 4)
    partial_tied <- t(replicate(2, c(3, 3, rep(1, n - 2))))  # total 1: the partial at a tie
    huge <- matrix(rnorm(2 * n, sd = 1e5), 2)
    mu <- rbind(distinct, tied, partial_tied, huge, c(NA, rep(1, n - 1)))
    mu <- mu[sample(nrow(mu)), ]
    for (box in list(list(upper = upper), list(lower = -0.5, upper = 0.9),
                     list(total = 0.4, upper = 0.35))) {
      together <- do.call(roll_max_mean, c(list(mu), box))
      alone <- t(vapply(seq_len(nrow(mu)), function(t) {
        unclass(do.call(roll_max_mean, c(list(mu[t, , drop = FALSE]), box)))[1, ]
      }, numeric(n)))
      expect_identical(unclass(together), alone, info = sprintf("n = %d, box %s", n, toString(box)))
    }
  }
})
