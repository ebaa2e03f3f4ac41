# Weights of a fixed set of calls, saved to compare two builds bit for bit:
#   Rscript bench/snapshot.R save out/before.rds     (with one build)
#   Rscript bench/snapshot.R compare out/before.rds  (with the other)
# 108 cells of 150 rows: min_var() with and without a target, max_utility(),
# min_rss(); 4, 8 and 12 assets; three scales of means; three boxes. The rows
# are rolling moments of simulated returns, so neighbouring rows are close,
# as in real use. The windows' moments are formed here with base R (colMeans,
# cov, crossprod), not by the package's helpers, so that two builds see the
# same inputs bit for bit even where those helpers changed.
suppressPackageStartupMessages(library(plomvex))
window_moments <- function(returns, width, keep) {
  n <- ncol(returns)
  list(mu = t(vapply(keep, function(t) colMeans(returns[(t - width + 1):t, , drop = FALSE]),
                     numeric(n))),
       sigma = array(vapply(keep, function(t) cov(returns[(t - width + 1):t, , drop = FALSE]),
                            matrix(0, n, n)), c(n, n, length(keep))))
}
window_crossprod <- function(x, y, width, keep) {
  n <- ncol(x)
  list(xx = array(vapply(keep, function(t) crossprod(x[(t - width + 1):t, , drop = FALSE]),
                         matrix(0, n, n)), c(n, n, length(keep))),
       xy = array(vapply(keep, function(t) crossprod(x[(t - width + 1):t, , drop = FALSE],
                                                     y[(t - width + 1):t]), numeric(n)),
                  c(n, 1, length(keep))))
}
args <- commandArgs(TRUE)
if (length(args) != 2 || !args[1] %in% c("save", "compare")) {
  stop("usage: Rscript bench/snapshot.R save|compare FILE")
}
cells <- list()
set.seed(20261217)
for (n in c(4, 8, 12)) {
  returns <- matrix(rnorm(400 * n, sd = 0.01), 400, n) %*%
    diag(seq(0.5, 2, length.out = n)) + rnorm(400, sd = 0.005)
  keep <- 101:250
  moments <- window_moments(returns, 60, keep)
  sigma <- moments$sigma
  cross <- window_crossprod(returns[, -1, drop = FALSE], returns[, 1], 60, keep)
  for (scale in c(1e-3, 1, 1e2)) {
    mu <- moments$mu * scale
    target <- apply(mu, 1, function(m) quantile(m, 0.6))
    for (box in list(c(0, 1), c(0, 2.5 / n), c(-0.5, 1))) {
      key <- sprintf("n%d_s%g_box%g_%g", n, scale, box[1], box[2])
      cells[[paste0("min_var_", key)]] <-
        roll_min_var(sigma, lower = box[1], upper = box[2])
      cells[[paste0("min_var_target_", key)]] <-
        roll_min_var(sigma, mu, target, lower = box[1], upper = box[2])
      cells[[paste0("max_utility_", key)]] <-
        roll_max_utility(mu, sigma, lambda = 10, lower = box[1], upper = box[2])
      cells[[paste0("min_rss_", key)]] <- if (n > 4) {
        roll_min_rss(cross$xx, cross$xy * scale,
                     lower = box[1], upper = box[2])
      } else {
        roll_max_mean(mu, lower = box[1], upper = box[2])
      }
    }
  }
}
if (args[1] == "save") {
  saveRDS(cells, args[2])
  cat(sprintf("saved %d cells of %d rows to %s\n", length(cells), nrow(cells[[1]]), args[2]))
} else {
  before <- readRDS(args[2])
  same <- vapply(names(before), function(k) identical(before[[k]], cells[[k]]), logical(1))
  cat(sprintf("%d of %d cells identical\n", sum(same), length(same)))
  if (!all(same)) {
    cat("differ:", names(same)[!same], "\n")
    quit(status = 1)
  }
}
