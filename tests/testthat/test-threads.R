# Rows are solved independently in a fixed mask order, so the number of
# threads (or the backend) must not change a single bit of any result.

thread_inputs <- function(n = 3L, n_rows = 1000L) {
  set.seed(99)
  fams <- rep_len(c("well", "daily", "duplicated", "indefinite", "zero"), n_rows)
  sigma <- array(0, c(n, n, n_rows))
  for (t in seq_len(n_rows)) sigma[, , t] <- gen_cov(fams[t], n)
  mu <- round(matrix(rnorm(n_rows * n, 0.05, 0.2), n_rows, n), 2)
  mu[sample(length(mu), 20L)] <- NA
  list(mu = mu, sigma = sigma, target = rowMeans(mu) + 0.02,
       xy = array(t(mu), c(n, 1L, n_rows)))
}

thread_results <- function(x) {
  list(
    max_mean = roll_max_mean(x$mu, upper = 0.6),
    min_var = roll_min_var(x$sigma, lower = -0.5, upper = 1),
    min_var_target = roll_min_var(x$sigma, x$mu, x$target, upper = 0.8),
    max_utility = roll_max_utility(x$mu, x$sigma, lambda = 3, upper = 0.7),
    min_rss = roll_min_rss(x$sigma, x$xy, lower = -1, upper = 2))
}

test_that("results are bit-identical with 1, 2 and the default number of threads", {
  x <- thread_inputs()
  on.exit(RcppParallel::setThreadOptions(numThreads = "auto"), add = TRUE)
  RcppParallel::setThreadOptions(numThreads = 1L)
  one <- thread_results(x)
  RcppParallel::setThreadOptions(numThreads = 2L)
  two <- thread_results(x)
  RcppParallel::setThreadOptions(numThreads = "auto")
  default <- thread_results(x)
  # A thread count runs in an arena kept from call to call and built anew
  # when the count changes: three threads, then two again.
  RcppParallel::setThreadOptions(numThreads = 3L)
  three <- thread_results(x)
  RcppParallel::setThreadOptions(numThreads = 2L)
  two_again <- thread_results(x)
  for (p in names(one)) {
    expect_identical(two[[p]], one[[p]], label = paste(p, "with 2 threads"))
    expect_identical(default[[p]], one[[p]], label = paste(p, "with the default"))
    expect_identical(three[[p]], one[[p]], label = paste(p, "with 3 threads"))
    expect_identical(two_again[[p]], one[[p]], label = paste(p, "with 2 threads again"))
  }
  # the data give both solved rows and NA rows
  expect_true(anyNA(one$max_mean) && !all(is.na(one$max_mean)))
})

test_that("workers read the inputs where R keeps them and leave them as they were", {
  x <- thread_inputs(n = 4L, n_rows = 400L)
  x$target[c(3, 7)] <- NA
  kept <- unserialize(serialize(x, NULL))  # a deep copy, shares no memory
  on.exit(RcppParallel::setThreadOptions(numThreads = "auto"), add = TRUE)
  RcppParallel::setThreadOptions(numThreads = 2L)
  results <- thread_results(x)
  expect_identical(x, kept)
  # each result is a matrix of its own: changing it changes no input
  results$min_var[] <- 0
  results$max_mean[] <- 0
  expect_identical(x, kept)
})

test_that("thread count and backend set in the environment change no bit", {
  x <- thread_inputs(n_rows = 400L)
  dir <- tempfile("threads")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  saveRDS(x, file.path(dir, "inputs.rds"))
  script <- file.path(dir, "run.R")
  fun <- deparse(thread_results)
  fun[1L] <- paste("thread_results <-", fun[1L])
  writeLines(c("suppressPackageStartupMessages(library(plomvex))",
               "a <- commandArgs(TRUE)", fun,
               "saveRDS(thread_results(readRDS(a[1])), a[2])"), script)
  # Each setting takes a different way to the threads: the calling thread
  # alone, TBB's default arena, the arena kept for a thread count, one built
  # for the call (a stack size), blocks of one row, and tinythread.
  settings <- list(one = "RCPP_PARALLEL_NUM_THREADS=1",
                   two = "RCPP_PARALLEL_NUM_THREADS=2",
                   default = character(),
                   three = "RCPP_PARALLEL_NUM_THREADS=3",
                   stack = c("RCPP_PARALLEL_NUM_THREADS=2",
                             "RCPP_PARALLEL_STACK_SIZE=4194304"),
                   single_rows = "RCPP_PARALLEL_GRAIN_SIZE=1",
                   tinythread = c("RCPP_PARALLEL_BACKEND=tinythread",
                                  "RCPP_PARALLEL_NUM_THREADS=2"))
  lib <- paste(.libPaths(), collapse = .Platform$path.sep)
  res <- lapply(names(settings), function(s) {
    out <- file.path(dir, paste0(s, ".rds"))
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), shQuote(file.path(dir, "inputs.rds")), shQuote(out)),
                      env = c(settings[[s]], paste0("R_LIBS=", shQuote(lib))))
    expect_identical(status, 0L, label = paste("subprocess", s))
    readRDS(out)
  })
  for (i in seq_along(res)[-1L]) {
    expect_identical(res[[i]], res[[1]], label = names(settings)[i])
  }
  expect_identical(res[[1]], thread_results(x))
})

# Each problem on data of its own scale and box, one and two threads.
test_that("each problem gives the same bits with one and with two threads", {
  set.seed(1)
  mu_mean <- matrix(round(rnorm(300 * 3), 1), 300)
  mu_mean[7, 2] <- NA
  set.seed(2)
  sigma <- random_covariances(3, 200)
  mu <- matrix(rnorm(600, 0.1, 0.1), 200)
  set.seed(3)
  sigma_small <- random_covariances(3, 200, scale = 1e-4)
  mu_small <- matrix(rnorm(600, 0, 1e-3), 200)
  set.seed(5)
  xx <- random_covariances(3, 200)
  xy <- array(rnorm(600), c(3, 1, 200))
  calls <- list(
    max_mean = function() roll_max_mean(mu_mean, lower = -0.5, upper = 1),
    min_var = function() roll_min_var(sigma, upper = 0.6),
    min_var_target = function() roll_min_var(sigma, mu, rep(0.12, 200)),
    max_utility = function() roll_max_utility(mu_small, sigma_small, lambda = 4,
                                              lower = -1, upper = 2),
    min_rss = function() roll_min_rss(xx, xy, lower = -1, upper = 1))
  for (name in names(calls)) {
    one <- with_threads(1, calls[[name]]())
    two <- with_threads(2, calls[[name]]())
    expect_identical(two, one, label = paste(name, "with 2 threads"))
    expect_true(any(!is.na(one)), label = paste(name, "solves rows"))
  }
})

# Each row's shortcut starts from the optimum of the row solved before it in
# the same thread: rolling moments, so that start is usually right. Rows in
# reverse order, one row per call and two threads give the same bits.
test_that("the previous row's optimum as a start changes no weight", {
  set.seed(17)
  n <- 8
  returns <- matrix(rnorm(260 * n, sd = 0.01), 260, n) %*% diag(seq(0.5, 2, length.out = n)) +
    rnorm(260, sd = 0.004)
  m <- roll_moments(returns, width = 60)
  keep <- 61:260
  sigma <- m$sigma[, , keep]
  mu <- m$mu[keep, ]
  target <- apply(mu, 1, function(x) quantile(x, 0.7))
  xy <- array(t(mu), c(n, 1L, length(keep)))
  calls <- list(
    min_var = function(i) roll_min_var(sigma[, , i, drop = FALSE], upper = 0.3),
    min_var_target = function(i) roll_min_var(sigma[, , i, drop = FALSE], mu[i, , drop = FALSE],
                                              target[i], lower = -0.1, upper = 0.4),
    max_utility = function(i) roll_max_utility(mu[i, , drop = FALSE], sigma[, , i, drop = FALSE],
                                                lambda = 25, upper = 0.35),
    min_rss = function(i) roll_min_rss(sigma[, , i, drop = FALSE], xy[, , i, drop = FALSE] * 1e3,
                                       lower = -0.2, upper = 0.5))
  rows <- seq_along(keep)
  for (name in names(calls)) {
    forwards <- unname(with_threads(1, calls[[name]](rows)))
    backwards <- unname(with_threads(1, calls[[name]](rev(rows))))
    alone <- do.call(rbind, lapply(rows, function(i) unname(calls[[name]](i))))
    two <- unname(with_threads(2, calls[[name]](rows)))
    expect_identical(backwards[rev(rows), ], forwards, label = paste(name, "backwards"))
    expect_identical(alone, forwards, label = paste(name, "one row per call"))
    expect_identical(two, forwards, label = paste(name, "two threads"))
    expect_false(anyNA(forwards), label = paste(name, "solves every row"))
  }
})
