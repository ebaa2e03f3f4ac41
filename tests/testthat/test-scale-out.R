# roll_split(): one long problem cut into blocks of dates, solved block by
# block (in this session or on the workers of a future plan) and stacked
# again, must give exactly what one call gives.

split_returns <- unclass(diff(log(EuStockMarkets)))[1:280, ]
split_moments <- roll_moments(split_returns, 250)
split_dates <- 245:280 # the first five rows are NA: the window is not full
split_mu <- split_moments$mu[split_dates, ]
rownames(split_mu) <- sprintf("d%03d", split_dates)
split_sigma <- split_moments$sigma[, , split_dates]
split_cross <- roll_crossprod(split_returns[, -1], split_returns[, 1], 250)
split_xx <- split_cross$xx[, , split_dates]
split_xy <- split_cross$xy[, , split_dates, drop = FALSE]
# Every other target is out of reach, so every block holds rows of NA.
split_target <- rep(c(0, 1e-3), length.out = length(split_dates))

# Calls that cover every kind of per-date argument: matrix rows, array
# slices, a target vector, a vector of variances for one asset, and labels
# from the means or from the array.
split_calls <- list(
  max_mean = list(fun = roll_max_mean,
                  args = list(split_mu, upper = 0.4)),
  min_var = list(fun = roll_min_var,
                 args = list(split_sigma, upper = 0.6)),
  min_var_target = list(fun = roll_min_var,
                        args = list(split_sigma, split_mu, split_target)),
  max_utility = list(fun = roll_max_utility,
                     args = list(mu = split_mu, sigma = split_sigma,
                                 lambda = 50, lower = -0.2)),
  one_asset = list(fun = roll_max_utility,
                   args = list(split_mu[, 1, drop = FALSE],
                               split_sigma[1, 1, ], lambda = 5)),
  min_rss = list(fun = roll_min_rss, args = list(split_xx, split_xy))
)

expect_split_identical <- function(call, chunks, label) {
  whole <- do.call(call$fun, call$args)
  split <- do.call(roll_split, c(list(call$fun), call$args,
                                 list(chunks = chunks)))
  expect_identical(split, whole, label = label)
}

test_that("blocks of dates stacked again equal one call", {
  for (name in names(split_calls)) {
    for (chunks in c(1, 2, 7)) {
      expect_split_identical(split_calls[[name]], chunks,
                             sprintf("%s in %d blocks", name, chunks))
    }
  }
  # More blocks than dates: one date per block.
  for (name in c("min_var_target", "one_asset")) {
    expect_split_identical(split_calls[[name]], 1000,
                           paste(name, "one date per block"))
  }
  # Some rows are NA, some are not, and the labels are there to compare.
  whole <- do.call(roll_min_var, split_calls$min_var_target$args)
  expect_equal(is.na(whole[, 1]),
               setNames(seq_along(split_dates) <= 5 | split_target > 5e-4,
                        rownames(split_mu)))
  expect_identical(rownames(whole), rownames(split_mu))
})

test_that("time-series means come back as the same series", {
  series <- ts(split_mu, start = c(1992, 100), frequency = 260)
  call <- list(fun = roll_max_utility,
               args = list(series, split_sigma, lambda = 50))
  expect_split_identical(call, 3, "ts means")
  expect_s3_class(roll_split(roll_max_utility, series, split_sigma,
                             lambda = 50, chunks = 3), "ts")

  skip_if_not_installed("xts")
  dated <- xts::xts(split_mu, order.by = as.Date("1992-05-01") +
                      seq_along(split_dates))
  call$args[[1]] <- dated
  expect_split_identical(call, 3, "xts means")
  call <- list(fun = roll_min_var,
               args = list(split_sigma, dated, split_target, upper = 0.6))
  expect_split_identical(call, 4, "xts means with a target")
})

test_that("each block runs with the requested threads, then they are restored", {
  threads_seen <- function(mu) {
    matrix(as.numeric(Sys.getenv("RCPP_PARALLEL_NUM_THREADS", NA)),
           nrow(mu), 1)
  }
  old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) {
    Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
  } else {
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old)
  })

  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = "2")
  expect_equal(roll_split(threads_seen, split_mu, chunks = 3),
               matrix(1, nrow(split_mu), 1))
  expect_equal(Sys.getenv("RCPP_PARALLEL_NUM_THREADS"), "2")
  expect_equal(roll_split(threads_seen, split_mu, chunks = 3, threads = NULL),
               matrix(2, nrow(split_mu), 1))

  Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
  expect_equal(roll_split(threads_seen, split_mu, chunks = 2, threads = 3),
               matrix(3, nrow(split_mu), 1))
  expect_true(is.na(Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)))
})

test_that("bad blocks or arguments are refused", {
  expect_error(roll_split(roll_max_mean), "'...'")
  for (chunks in list(0, NA, "2", c(1, 2))) {
    expect_error(roll_split(roll_max_mean, split_mu, chunks = chunks),
                 "'chunks'")
  }
  expect_error(roll_split(roll_max_mean, split_mu, threads = 0), "'threads'")
  expect_error(roll_split(roll_max_mean, split_mu[0, ], chunks = 2),
               "at least one date")
  # The routine's own checks still speak.
  expect_error(roll_split(roll_min_var, split_sigma, split_mu, chunks = 2),
               "requires both 'mu' and 'target'")
})

test_that("a multisession plan with two workers gives the same results", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)

  # Each block reports the process that ran it and its thread setting.
  worker_report <- function(mu) {
    cbind(pid = rep(Sys.getpid(), nrow(mu)),
          threads = as.numeric(Sys.getenv("RCPP_PARALLEL_NUM_THREADS", NA)))
  }
  report <- roll_split(worker_report, split_mu)
  expect_length(unique(report[, "pid"]), 2L)
  expect_false(Sys.getpid() %in% report[, "pid"])
  expect_true(all(report[, "threads"] == 1))

  for (name in names(split_calls)) {
    expect_split_identical(split_calls[[name]], NULL, paste(name, "on workers"))
  }
})
