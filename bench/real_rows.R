# Usage: OUT=file.rds Rscript bench/real_rows.R, once per build (R_LIBS pointing
# at each), then compare the two files with identical()/max(abs(a - b)).
# Nine configurations of the four routines on rolling 250-day moments of
# EuStockMarkets (1,610 dates each).
suppressPackageStartupMessages(library(plomvex))
r <- diff(log(EuStockMarkets)); w <- 250; n <- nrow(r)
ends <- w:n
mu <- t(vapply(ends, function(e) colMeans(r[(e-w+1):e,]), numeric(4)))
sig <- vapply(ends, function(e) cov(r[(e-w+1):e,]), matrix(0,4,4))
x <- r[, 2:4]; y <- r[, 1]
xx <- vapply(ends, function(e) crossprod(x[(e-w+1):e,]), matrix(0,3,3))
xy <- vapply(ends, function(e) crossprod(x[(e-w+1):e,], y[(e-w+1):e]), matrix(0,3,1))
res <- list(
  mm = roll_max_mean(mu, upper = 0.4), mm2 = roll_max_mean(mu),
  mv = roll_min_var(sig), mv2 = roll_min_var(sig, lower = -0.5, upper = 0.6),
  mvt = roll_min_var(sig, mu, rep(quantile(mu, 0.7), nrow(mu)), upper = 0.6),
  mu1 = roll_max_utility(mu, sig, lambda = 5), mu2 = roll_max_utility(mu, sig, lambda = 50, lower = -1, upper = 2),
  rss = roll_min_rss(xx, xy), rss2 = roll_min_rss(xx, xy, lower = -1, upper = 2))
saveRDS(res, Sys.getenv("OUT"))
