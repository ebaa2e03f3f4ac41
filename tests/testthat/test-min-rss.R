# Rolling constrained regression from cross-products.

test_that("worked examples", {
  xx <- repeat_slices(diag(2), 1)
  xy <- array(c(0.3, 0.7), c(2, 1, 1))
  expect_equal(roll_min_rss(xx, xy), matrix(c(0.3, 0.7), 1), tolerance = 1e-12)
  expect_equal(roll_min_rss(xx, xy, upper = 0.6), matrix(c(0.4, 0.6), 1), tolerance = 1e-12)
})

test_that("the coefficients are those of the constrained least squares fit", {
  set.seed(4)
  x <- matrix(rnorm(60 * 3), 60)
  y <- drop(x %*% c(0.5, 0.3, 0.2)) + rnorm(60, sd = 0.01)
  xx <- array(crossprod(x), c(3, 3, 1))
  xy <- array(crossprod(x, y), c(3, 1, 1))
  unconstrained <- qr.solve(rbind(x, 1e4 * rep(1, 3)), c(y, 1e4))
  expect_equal(drop(roll_min_rss(xx, xy)), unconstrained, tolerance = 1e-6)
})

test_that("one regressor: plain vectors or (1, 1, n) arrays, NA rows", {
  # With one regressor the budget fixes the coefficient at `total`.
  expected <- matrix(c(1, NA, NA, 1), 4)
  xx <- c(2, NA, 1, 3)
  xy <- c(1, 1, NaN, 1)
  plain <- roll_min_rss(xx, xy, lower = -2, upper = 2)
  expect_equal(plain, expected, tolerance = 1e-15)
  expect_identical(roll_min_rss(xx, array(xy, c(1, 1, 4)), lower = -2, upper = 2), plain)
  expect_identical(roll_min_rss(array(xx, c(1, 1, 4)), xy, lower = -2, upper = 2), plain)
})

test_that("column names come from xx, and nothing else is labelled", {
  xx <- repeat_slices(diag(2), 2, names = c("SMI", "CAC"))
  dimnames(xx)[[3]] <- c("t1", "t2")
  xy <- array(c(0.3, 0.7), c(2, 1, 2), dimnames = list(c("p", "q"), "y", c("u", "v")))
  result <- roll_min_rss(xx, xy)
  expect_identical(attributes(result),
                   list(dim = c(2L, 2L), dimnames = list(NULL, c("SMI", "CAC"))))
  expect_identical(dim(roll_min_rss(array(numeric(0), c(2, 2, 0)),
                                    array(numeric(0), c(2, 1, 0)))), c(0L, 2L))
})

test_that("failures, in the order they are checked", {
  xx2 <- repeat_slices(diag(2), 3)
  xy2 <- array(0.5, c(2, 1, 3))
  cases <- list(
    # One regressor.
    list(list(matrix(1, 3, 1), c(1, 1, 1)), "'xx' must be cube"),
    list(list(xx2, c(1, 1, 1)), "number of columns in 'xx' must be one for univariate 'xy'"),
    list(list(array(1, c(2, 1, 3)), c(1, 1, 1)), "dimensions of 'xx' must be square"),
    list(list(c(1, 2, 3), c(1, 2)), "number of rows in 'xy' must equal the number of rows in 'xx'"),
    list(list(c(1, 2, 3), matrix(1, 1, 3)), "'xy' must be cube"),
    list(list(c(1, 2, 3), array(1, c(2, 1, 3))),
         "number of columns in 'xy' must be one for univariate 'xx'"),
    list(list(c(1, 2, 3), array(1, c(1, 1, 2))),
         "number of rows in 'xy' must equal the number of rows in 'xx'"),
    list(list(c(1, 2), array(1, c(1, 2, 2))),
         "number of columns in 'xy' must be one for univariate 'y'"),
    # Both arrays.
    list(list(array(1, c(2, 2)), array(1, c(2, 1, 3))), "'xx' must be cube"),
    list(list(xx2, array(1, c(2, 3))), "'xy' must be cube"),
    list(list(array(1, c(3, 2, 3)), xy2), "dimensions of 'xx' must be square"),
    list(list(xx2, array(1, c(2, 1, 4))),
         "number of rows in 'xy' must equal the number of rows in 'xx'"),
    list(list(xx2, array(1, c(3, 1, 3))),
         "number of columns in 'xy' must equal the number of columns in 'xx'"),
    list(list(xx2, array(1, c(2, 2, 3))),
         "number of columns in 'xy' must be one for univariate 'y'"),
    list(list(array(1, c(15, 15, 1)), array(1, c(15, 1, 1))),
         "value of 'n_cols' must be between 1 and 14"),
    list(list(xx2, xy2, lower = NaN), "'lower' must be finite value"),
    list(list(xx2, xy2, total = 2.5), "value of 'total' must be between 0.000000 and 2.000000")
  )
  expect_failures(roll_min_rss, cases)
})
