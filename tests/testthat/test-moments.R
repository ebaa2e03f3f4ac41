# roll_moments() and roll_crossprod() against colMeans(), cov() and
# crossprod() of every window, their labels, and their missing values.

# Largest error of `got` relative to the largest entry of `want`.
relative_error <- function(got, want) {
  max(abs(got - want)) / max(abs(want))
}

euro_returns <- diff(log(EuStockMarkets))

moment_cases <- list(
  list(name = "daily index returns", width = 250L,
       x = unclass(euro_returns)[1:700, ]),
  # Random walks far from zero: window means are large and move far from the
  # overall means, where sums of squares over the whole series cancel badly.
  list(name = "trending levels far from zero", width = 37L,
       x = local({
         set.seed(11)
         matrix(cumsum(rnorm(1500)), 500, 3) + 1e4
       })),
  # Prices near 1e4 that move by a few hundredths a day: the spread within a
  # window is some 1e-6 of the level, and the overall mean used for centring
  # sits far from most windows' means.
  list(name = "prices near 1e4 with small moves", width = 60L,
       x = local({
         set.seed(14)
         1e4 + apply(matrix(rnorm(2400, sd = 0.03), 600, 4), 2, cumsum)
       })),
  # Volatility that falls 100-fold: window sums taken as differences of
  # running sums in double over the whole series would carry the rounding of
  # the large early terms into the calm windows (errors near 1e-11).
  list(name = "volatility falling 100-fold", width = 100L,
       x = local({
         set.seed(15)
         rbind(matrix(rnorm(2000, sd = 100), 1000, 2),
               matrix(rnorm(2000), 1000, 2)) + 50
       })),
  # 457 rows of width 40: the last window ends 17 rows into a block of the
  # restarted sums, and the level moves far from the overall mean.
  list(name = "length not a multiple of the width, large means",
       width = 40L,
       x = local({
         set.seed(16)
         5e3 + apply(matrix(rnorm(1371, sd = 0.2), 457, 3), 2, cumsum)
       })),
  list(name = "one asset as a vector", width = 5L,
       x = local({
         set.seed(12)
         rnorm(40, mean = 3)
       })),
  list(name = "window as long as the series", width = 12L,
       x = local({
         set.seed(13)
         matrix(rnorm(24), 12, 2)
       }))
)

test_that("roll_moments gives colMeans() and cov() of every window", {
  for (case in moment_cases) {
    x <- as.matrix(case$x)
    k <- case$width
    n_rows <- nrow(x)
    n <- ncol(x)
    moments <- roll_moments(case$x, k)
    expect_equal(dim(moments$mu), c(n_rows, n), info = case$name)
    expect_equal(dim(moments$sigma), c(n, n, n_rows), info = case$name)
    expect_true(all(is.na(moments$mu[seq_len(k - 1L), ])), info = case$name)
    expect_true(all(is.na(moments$sigma[, , seq_len(k - 1L)])),
                info = case$name)
    mean_error <- 0
    cov_error <- 0
    for (t in k:n_rows) {
      window <- x[(t - k + 1L):t, , drop = FALSE]
      mean_error <- max(mean_error, relative_error(moments$mu[t, ],
                                                   colMeans(window)))
      cov_error <- max(cov_error, relative_error(moments$sigma[, , t],
                                                 cov(window)))
    }
    expect_lt(mean_error, 1e-13, label = paste(case$name, "means"))
    expect_lt(cov_error, 1e-13, label = paste(case$name, "covariances"))
    expect_true(all(moments$sigma == aperm(moments$sigma, c(2, 1, 3)),
                    na.rm = TRUE), info = case$name)
  }
})

# Returns with an infinite or NaN value take double sums restarted every
# `width` rows instead of the long double running sums. On the hard cases
# above, the windows that miss the bad value must still be those of cov(),
# and in the others only the bad asset's row and column are spoilt.
restart_cases <- list(
  list(case = "length not a multiple of the width, large means",
       value = Inf, row = function(k) 2L * k, column = 1L),
  list(case = "prices near 1e4 with small moves", value = NaN,
       row = function(k) k + 1L, column = 2L),
  list(case = "volatility falling 100-fold", value = -Inf,
       row = function(k) 5L * k + 3L, column = 1L)
)

test_that("sums restarted every window keep cov() of every window", {
  by_name <- setNames(moment_cases,
                      vapply(moment_cases, `[[`, "", "name"))
  for (restart in restart_cases) {
    case <- by_name[[restart$case]]
    x <- case$x
    k <- case$width
    bad <- restart$row(k)
    x[bad, restart$column] <- restart$value
    moments <- roll_moments(x, k)
    clean <- seq_len(ncol(x)) != restart$column
    error <- 0
    for (t in k:nrow(x)) {
      window <- x[(t - k + 1L):t, , drop = FALSE]
      info <- paste(restart$case, "date", t)
      if (t - k < bad && bad <= t) {
        expect_true(all(!is.finite(moments$sigma[restart$column, , t])),
                    info = info)
        expect_true(all(is.finite(moments$sigma[clean, clean, t])),
                    info = info)
        error <- max(error, relative_error(moments$sigma[clean, clean, t],
                                           cov(window[, clean, drop = FALSE])))
      } else {
        error <- max(error, relative_error(moments$sigma[, , t], cov(window)),
                     relative_error(moments$mu[t, ], colMeans(window)))
      }
    }
    expect_lt(error, 1e-13, label = restart$case)
  }
})

test_that("roll_crossprod gives crossprod() of every window", {
  set.seed(21)
  x <- matrix(rnorm(300), 100, 3, dimnames = list(NULL, c("a", "b", "c")))
  y <- x %*% c(0.2, 0.3, 0.5) + rnorm(100) + 50
  for (k in c(2L, 9L, 100L)) {
    cross <- roll_crossprod(x, y, k)
    expect_equal(dim(cross$xx), c(3L, 3L, 100L))
    expect_equal(dim(cross$xy), c(3L, 1L, 100L))
    expect_true(all(is.na(cross$xx[, , seq_len(k - 1L)])))
    expect_true(all(is.na(cross$xy[, , seq_len(k - 1L)])))
    xx_error <- 0
    xy_error <- 0
    for (t in k:100) {
      rows <- (t - k + 1L):t
      xx_error <- max(xx_error, relative_error(cross$xx[, , t],
                                               crossprod(x[rows, ])))
      xy_error <- max(xy_error, relative_error(cross$xy[, , t],
                                               crossprod(x[rows, ], y[rows])))
    }
    expect_lt(xx_error, 1e-10, label = paste("X'X, width", k))
    expect_lt(xy_error, 1e-10, label = paste("X'y, width", k))
  }
})

# Missing values in various places, width 7 over 30 rows. NaN and an
# infinite value take the running sums in double; an infinite value spoils
# its windows with infinite or NaN entries instead of NA.
missing_cases <- list(
  list(name = "NA across a block boundary", at = cbind(12, 2)),
  # Blocks of the restarted sums are rows 1-7, 8-14, ...: the last row of
  # one and the first of the next, and the partial block at the end.
  list(name = "NA on both sides of a block boundary",
       at = cbind(c(14, 15), c(1, 2))),
  list(name = "NA in the partial last block", at = cbind(29, 1)),
  list(name = "NaN on a block boundary", at = cbind(c(21, 22), 1),
       value = NaN),
  list(name = "NA in the first and the last row", at = cbind(c(1, 30), 1:2)),
  list(name = "NAs in both columns", at = cbind(c(3, 9, 20), c(1, 2, 1))),
  list(name = "a column all NA", at = cbind(1:30, 2)),
  list(name = "NaN", at = cbind(12, 2), value = NaN),
  list(name = "infinite value", at = cbind(12, 2), value = Inf)
)

test_that("a missing value spoils exactly the windows that contain it", {
  set.seed(31)
  clean <- matrix(rnorm(60), 30, 2)
  y <- rnorm(30)
  for (case in missing_cases) {
    x <- clean
    x[case$at] <- if (is.null(case$value)) NA else case$value
    moments <- roll_moments(x, 7)
    cross <- roll_crossprod(x, y, 7)
    expect_true(all(is.na(moments$sigma[, , 1:6])), info = case$name)
    for (t in 7:30) {
      window <- x[(t - 6):t, ]
      spoilt <- !is.finite(colSums(window))
      info <- paste(case$name, "date", t)
      # An entry is spoilt when either asset is.
      bad <- outer(spoilt, spoilt, `|`)
      expect_identical(!is.finite(moments$mu[t, ]), spoilt, info = info)
      expect_identical(!is.finite(moments$sigma[, , t]), bad, info = info)
      expect_identical(!is.finite(cross$xx[, , t]), bad, info = info)
      expect_identical(!is.finite(cross$xy[, , t]), spoilt, info = info)
      if (is.null(case$value) || !is.infinite(case$value)) {
        expect_true(all(is.na(moments$sigma[, , t][bad])), info = info)
      }
      expect_equal(moments$mu[t, !spoilt], colMeans(window)[!spoilt],
                   tolerance = 1e-12, info = info)
      expect_equal(moments$sigma[, , t][!bad], cov(window)[!bad],
                   tolerance = 1e-12, info = info)
      expect_equal(cross$xx[, , t][!bad], crossprod(window)[!bad],
                   tolerance = 1e-12, info = info)
      expect_equal(cross$xy[!spoilt, , t],
                   drop(crossprod(window, y[(t - 6):t]))[!spoilt],
                   tolerance = 1e-12, info = info)
    }
  }
  # A missing response spoils X'y only.
  y[25] <- NA
  cross <- roll_crossprod(clean, y, 7)
  expect_identical(apply(is.na(cross$xy), 3, any), 1:30 < 7 | 1:30 >= 25)
  expect_false(anyNA(cross$xx[, , 7:30]))

  # A series shorter than the window: every date NA, in the full shapes.
  short <- roll_moments(clean[1:5, ], 7)
  expect_identical(dim(short$sigma), c(2L, 2L, 5L))
  expect_true(all(is.na(short$mu)) && all(is.na(short$sigma)))
  expect_identical(dim(roll_crossprod(clean[1:5, ], y[1:5], 7)$xx),
                   c(2L, 2L, 5L))
})

test_that("moments keep the labels of the returns", {
  x <- unclass(euro_returns)[1:20, ]
  rownames(x) <- sprintf("day%02d", 1:20)
  assets <- colnames(x)

  moments <- roll_moments(x, 5)
  expect_identical(dimnames(moments$mu), dimnames(x))
  expect_identical(dimnames(moments$sigma), list(assets, assets, NULL))
  cross <- roll_crossprod(x[, -1], x[, 1, drop = FALSE], 5)
  expect_identical(dimnames(cross$xx), list(assets[-1], assets[-1], NULL))
  expect_identical(dimnames(cross$xy), list(assets[-1], "DAX", NULL))

  # A "ts" matrix keeps its time base, so the weights do too.
  series <- roll_moments(euro_returns[1:40, ], 10)
  ts_moments <- roll_moments(euro_returns, 10)
  expect_identical(tsp(ts_moments$mu), tsp(euro_returns))
  expect_s3_class(ts_moments$mu, "ts")
  expect_equal(unclass(series$mu), unclass(ts_moments$mu)[1:40, ],
               ignore_attr = TRUE)

  frame <- roll_moments(as.data.frame(x), 5)
  expect_identical(dimnames(frame$mu), dimnames(x))
  expect_equal(frame$mu, moments$mu)

  single <- roll_moments(setNames(x[, 1], rownames(x)), 5)
  expect_identical(dimnames(single$mu), list(rownames(x), NULL))
  expect_equal(dim(single$sigma), c(1L, 1L, 20L))

  # Integer returns are taken as doubles, with their labels.
  counts <- matrix(seq_len(40L) %% 7L, 20, 2,
                   dimnames = list(NULL, c("a", "b")))
  expect_identical(roll_moments(counts, 5), roll_moments(counts + 0, 5))
})

test_that("xts returns give xts means, and weights by date", {
  skip_if_not_installed("xts")
  x <- unclass(euro_returns)[1:270, ]
  dates <- as.Date("1991-07-01") + seq_len(270)
  returns <- xts::xts(x, order.by = dates)
  moments <- roll_moments(returns, 250)
  expect_s3_class(moments$mu, "xts")
  expect_identical(zoo::index(moments$mu), zoo::index(returns))
  expect_equal(as.Date(zoo::index(moments$mu)), dates, ignore_attr = TRUE)
  expect_identical(colnames(moments$mu), colnames(x))
  expect_equal(zoo::coredata(moments$mu), roll_moments(x, 250)$mu,
               ignore_attr = TRUE)

  weights <- roll_max_utility(moments$mu, moments$sigma, lambda = 50)
  expect_s3_class(weights, "xts")
  expect_identical(zoo::index(weights), zoo::index(returns))
  expect_true(all(is.na(weights[1:249, ])))
  expect_equal(unname(rowSums(zoo::coredata(weights)[250:270, ])),
               rep(1, 21), tolerance = 1e-8)
})

test_that("the routines take the moments as they come", {
  returns <- unclass(euro_returns)[1:300, ]
  moments <- roll_moments(returns, 250)
  rows <- 250:300
  by_hand <- vapply(rows, function(t) cov(returns[(t - 249):t, ]),
                    matrix(0, 4, 4))
  expect_equal(roll_min_var(moments$sigma[, , rows], upper = 0.6),
               roll_min_var(by_hand, upper = 0.6), ignore_attr = TRUE,
               tolerance = 1e-8)
  expect_true(all(is.na(roll_min_var(moments$sigma[, , 240:260])[1:10, ])))

  # Style analysis recovers the mix that makes y exactly.
  set.seed(41)
  x <- matrix(rnorm(600, sd = 0.01), 200, 3,
              dimnames = list(NULL, c("SMI", "CAC", "FTSE")))
  mix <- c(0.5, 0.2, 0.3)
  cross <- roll_crossprod(x, x %*% mix, 60)
  style <- roll_min_rss(cross$xx, cross$xy)
  expect_identical(colnames(style), colnames(x))
  expect_true(all(is.na(style[1:59, ])))
  expect_equal(style[60:200, ], matrix(mix, 141, 3, byrow = TRUE),
               ignore_attr = TRUE, tolerance = 1e-8)
})

test_that("bad returns or widths are refused", {
  x <- matrix(rnorm(20), 10, 2)
  for (width in list(1, 2.5, NA, "5", c(3, 4))) {
    expect_error(roll_moments(x, width), "'width'")
    expect_error(roll_crossprod(x, x[, 1], width), "'width'")
  }
  expect_error(roll_moments(matrix(letters[1:4], 2), 2), "'x' must be numeric")
  expect_error(roll_moments(array(0, c(2, 2, 2)), 2), "'x'")
  expect_error(roll_crossprod(x, x[-1, 1], 3), "'y'")
  expect_error(roll_crossprod(x, x, 3), "'y'")
  # A window longer than the series leaves every row missing.
  expect_true(all(is.na(roll_moments(x, 11)$mu)))
  expect_true(all(is.na(roll_crossprod(x, x[, 1], 11)$xy)))
})
