# The returns the moments benchmarks share (bench/moments.R, moments_gc.R,
# moments_layouts.R): daily returns of `n` assets from a three-factor model,
# one row per date, seed 7.
moments_returns <- function(n_dates = 5000L, n = 14L) {
  set.seed(7)
  factors <- matrix(rnorm(n_dates * 3L, 2e-4, 0.01), n_dates, 3L)
  loadings <- matrix(runif(3L * n, 0.2, 1.2), 3L, n)
  factors %*% loadings + matrix(rnorm(n_dates * n, 1e-4, 0.006), n_dates, n)
}
