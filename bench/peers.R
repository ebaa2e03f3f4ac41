# Peer comparison at larger sizes: the package against quadprog (minimum
# variance with and without target, maximum utility, regression) and the
# greedy fill (maximum mean) on random positive-definite rows, n = 2 .. max_n.
# Prints one line per size and problem: rows compared, the largest absolute
# weight difference and the package's time.
#
#   Rscript bench/peers.R [max_n, default 10]
# (run from the package root with the package installed on R_LIBS)

suppressPackageStartupMessages({
  library(plomvex)
  library(quadprog)
})
source("tests/testthat/helper-peers.R")

args <- commandArgs(trailingOnly = TRUE)
max_n <- if (length(args)) as.integer(args[1]) else 10L
set.seed(2024)
box <- list(total = 1, lower = 0, upper = 0.35)

rows_for <- function(n) if (n >= 9L) 1L else if (n >= 7L) 2L else 5L
out <- data.frame()
for (n in 2:max_n) {
  b <- box
  b$upper <- max(b$upper, 1 / n + 0.05)
  nr <- rows_for(n)
  sigma <- array(unlist(lapply(seq_len(nr), function(t) pd_cov(n))), c(n, n, nr))
  mu <- matrix(rnorm(nr * n, 0.1, 0.2), nr, n)
  target <- vapply(seq_len(nr), function(t) {
    hi <- sum(mu[t, ] * do.call(greedy_max_mean, c(list(mu[t, ]), b)))
    lo <- sum(mu[t, ] * do.call(greedy_max_mean, c(list(-mu[t, ]), b)))
    lo + 0.8 * (hi - lo)
  }, 0)
  problems <- list(
    max_mean = list(
      run = function() do.call(roll_max_mean, c(list(mu), b)),
      peer = function(t) do.call(greedy_max_mean, c(list(mu[t, ]), b))),
    min_var = list(
      run = function() do.call(roll_min_var, c(list(sigma), b)),
      peer = function(t) do.call(qp_min_var, c(list(sigma[, , t]), b))),
    min_var_target = list(
      run = function() do.call(roll_min_var, c(list(sigma, mu, target), b)),
      peer = function(t) do.call(qp_min_var_target,
                                 c(list(sigma[, , t], mu[t, ], target[t]), b))),
    max_utility = list(
      run = function() do.call(roll_max_utility, c(list(mu, sigma, 3), b)),
      peer = function(t) do.call(qp_max_utility, c(list(sigma[, , t], mu[t, ], 3), b))),
    # the regression runs the utility worker with X'X and X'y; here X'X is
    # the covariance and X'y the means, lambda 1
    min_rss = list(
      run = function() do.call(roll_min_rss, c(list(sigma, array(t(mu), c(n, 1L, nr))), b)),
      peer = function(t) do.call(qp_max_utility, c(list(sigma[, , t], mu[t, ], 1), b))))
  for (p in names(problems)) {
    secs <- system.time(got <- problems[[p]]$run())[["elapsed"]]
    want <- t(vapply(seq_len(nr), problems[[p]]$peer, numeric(n)))
    out <- rbind(out, data.frame(
      n = n, problem = p, rows = nr,
      max_abs_diff = if (anyNA(got)) NA else max(abs(unclass(got) - want)),
      seconds = secs))
  }
  print(tail(out, length(problems)), row.names = FALSE)
  flush.console()
}
cat("\nall sizes:\n")
print(out, row.names = FALSE)
cat(sprintf("\nlargest difference: %.3g (NA rows: %d)\n",
            max(out$max_abs_diff, na.rm = TRUE), sum(is.na(out$max_abs_diff))))
