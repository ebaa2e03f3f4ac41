# Weights of a fixed set of calls, saved to compare two builds bit for bit:
#   Rscript bench/snapshot.R save out/before.rds     (with one build)
#   Rscript bench/snapshot.R compare out/before.rds  (with the other)
# 108 cells of 150 rows: min_var() with and without a target, max_utility(),
# min_rss(); 4, 8 and 12 assets; three scales of means; three boxes. The rows
# are rolling moments of simulated returns, so neighbouring rows are close,
# as in real use.
suppressPackageStartupMessages(library(plomvex))
args <- commandArgs(TRUE)
if (length(args) != 2 || !args[1] %in% c("save", "compare")) {
  stop("usage: Rscript bench/snapshot.R save|compare FILE")
}
cells <- list()
set.seed(20261217)
for (n in c(4, 8, 12)) {
  returns <- matrix(rnorm(400 * n, sd = 0.01), 400, n) %*%
    diag(seq(0.5, 2, length.out = n)) + rnorm(400, sd = 0.005)
  moments <- roll_moments(returns, width = 60)
  keep <- 101:250
  sigma <- moments$sigma[, , keep]
  cross <- roll_crossprod(returns[, -1, drop = FALSE], returns[, 1], width = 60)
  for (scale in c(1e-3, 1, 1e2)) {
    mu <- moments$mu[keep, ] * scale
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
        roll_min_rss(cross$xx[, , keep], cross$xy[, , keep, drop = FALSE] * scale,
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
