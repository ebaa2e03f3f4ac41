# A driver for profiling one problem on well-conditioned rows: solves the
# same rows again and again on one thread, so that a sampling profiler run on
# this process sees the row procedure and little else.
#
#   R_LIBS=.lib perf record -e cpu-clock -F 4999 --call-graph dwarf -o perf.data \
#     Rscript --vanilla bench/profile_row.R min_var 14 20000 10
#   perf report -i perf.data --no-children --sort sym
#
# Arguments: the problem (max_mean, min_var, min_var_target, max_utility,
# min_rss), n, rows per call, calls. The rows are made as in
# bench/compiled_anchor.R: sample covariances of 5n returns, long-only box
# with upper = min(1, 2.5/n).
suppressPackageStartupMessages(library(plomvex))
args <- commandArgs(TRUE)
problem <- if (length(args) >= 1) args[1] else "min_var"
n <- if (length(args) >= 2) as.integer(args[2]) else 14L
rows <- if (length(args) >= 3) as.integer(args[3]) else 20000L
calls <- if (length(args) >= 4) as.integer(args[4]) else 10L
RcppParallel::setThreadOptions(numThreads = 1)
set.seed(11)
sigma <- array(vapply(seq_len(rows), function(i) {
  x <- matrix(rnorm(5 * n * n), 5 * n) %*% diag(runif(n, 0.5, 2), n)
  cov(x) * 1e-4
}, matrix(0, n, n)), c(n, n, rows))
mu <- matrix(rnorm(rows * n, 5e-4, 1e-3), rows)
upper <- min(1, 2.5 / n)
greedy <- function(m) {
  w <- numeric(length(m)); left <- 1
  for (i in order(m, decreasing = TRUE)) { w[i] <- min(upper, left); left <- left - w[i] }
  w
}
target <- vapply(seq_len(rows), function(t) {
  hi <- sum(mu[t, ] * greedy(mu[t, ])); lo <- sum(mu[t, ] * greedy(-mu[t, ]))
  lo + 0.7 * (hi - lo)
}, 0)
run <- switch(problem,
  max_mean = function() roll_max_mean(mu, upper = upper),
  min_var = function() roll_min_var(sigma, upper = upper),
  min_var_target = function() roll_min_var(sigma, mu, target, upper = upper),
  max_utility = function() roll_max_utility(mu, sigma, 25, upper = upper),
  min_rss = function() roll_min_rss(sigma, array(t(mu), c(n, 1L, rows)), upper = upper),
  stop("unknown problem ", problem))
t0 <- Sys.time()
for (i in seq_len(calls)) w <- run()
cat(sprintf("%s, n = %d: %d calls of %d rows, %.3g us per row\n", problem, n, calls, rows,
            1e6 * as.numeric(difftime(Sys.time(), t0, units = "secs")) / (calls * rows)))
