# Speed of the rolling solvers against an R loop over quadprog::solve.QP on
# the same positive-definite rows, one thread, n = 2 to 14; then the gain
# from two threads. Prints tables; run with `make bench`.
suppressPackageStartupMessages({
  library(plomvex)
  library(quadprog)
})
RcppParallel::setThreadOptions(numThreads = 1)
set.seed(42)
rows <- as.integer(Sys.getenv("BENCH_ROWS", "200"))

random_problem <- function(n, rows) {
  sigma <- vapply(seq_len(rows), function(i) {
    x <- matrix(rnorm(60 * n), 60) %*% diag(runif(n, 0.5, 2))
    cov(x) * 1e-4
  }, matrix(0, n, n))
  sigma <- array(sigma, c(n, n, rows))
  mu <- matrix(rnorm(rows * n, 5e-4, 1e-3), rows)
  list(sigma = sigma, mu = mu)
}

quadprog_loop <- function(sigma, linear, total, lower, upper) {
  n <- dim(sigma)[1]
  amat <- cbind(1, diag(n), -diag(n))
  bvec <- c(total, rep(lower, n), rep(-upper, n))
  t(vapply(seq_len(dim(sigma)[3]), function(t) {
    solve.QP(sigma[, , t], linear[t, ], amat, bvec, meq = 1)$solution
  }, numeric(n)))
}

time_per_row <- function(expr, rows) {
  1000 * system.time(value <- expr)[["elapsed"]] / rows
}

table <- NULL
for (n in 2:14) {
  p <- random_problem(n, rows)
  upper <- min(1, 2.5 / n)
  zero <- matrix(0, rows, n)
  lambda <- 4
  timings <- list(
    list("min_var", function() roll_min_var(p$sigma, upper = upper),
         function() quadprog_loop(p$sigma, zero, 1, 0, upper)),
    list("max_utility", function() roll_max_utility(p$mu, p$sigma, lambda = lambda, upper = upper),
         function() quadprog_loop(lambda * p$sigma, p$mu, 1, 0, upper)),
    list("min_rss", function() roll_min_rss(p$sigma, array(t(p$mu), c(n, 1, rows)), upper = upper),
         function() quadprog_loop(p$sigma, p$mu, 1, 0, upper)))
  for (case in timings) {
    ours_ms <- time_per_row(ours <- case[[2]](), rows)
    peer_ms <- time_per_row(peer <- case[[3]](), rows)
    table <- rbind(table, data.frame(
      n = n, problem = case[[1]], plomvex_ms = ours_ms, quadprog_ms = peer_ms,
      ratio = ours_ms / peer_ms, max_diff = max(abs(ours - peer))))
  }
}
cat(sprintf("Per-row time, one thread, %d positive-definite rows per problem:\n", rows))
print(format(table, digits = 3), row.names = FALSE)

cat("\nTwo threads against one, 2000 rows, n = 10, minimum variance with a target:\n")
p <- random_problem(10, 2000)
target <- rep(6e-4, 2000)
one <- system.time(roll_min_var(p$sigma, p$mu, target, upper = 0.3))[["elapsed"]]
RcppParallel::setThreadOptions(numThreads = 2)
two <- system.time(roll_min_var(p$sigma, p$mu, target, upper = 0.3))[["elapsed"]]
print(data.frame(threads = c(1, 2), seconds = c(one, two), speedup = c(1, one / two)),
      row.names = FALSE)
