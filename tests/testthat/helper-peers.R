# Independent peers for the enumerated solver: quadprog's dual active-set QP
# solver for the quadratic problems, and the sorted greedy fill for the
# linear one. All take one row (one covariance matrix, one mean vector).

# Constraints as quadprog wants them: t(Amat) %*% w >= bvec, the first meq
# rows as equalities. Budget first, then an optional mean row, then the box.
qp_constraints <- function(n, total, lower, upper, mu = NULL, target = NULL) {
  amat <- cbind(rep(1, n), if (!is.null(mu)) mu, diag(n), -diag(n))
  bvec <- c(total, target, rep(lower, n), rep(-upper, n))
  list(Amat = amat, bvec = bvec)
}

qp_solve <- function(D, d, cons) {
  quadprog::solve.QP(Dmat = D, dvec = d, Amat = cons$Amat, bvec = cons$bvec,
                     meq = 1L)$solution
}

qp_min_var <- function(S, total = 1, lower = 0, upper = 1) {
  S <- as.matrix(S)
  n <- nrow(S)
  qp_solve(S, rep(0, n), qp_constraints(n, total, lower, upper))
}

qp_min_var_target <- function(S, mu, target, total = 1, lower = 0, upper = 1) {
  S <- as.matrix(S)
  n <- nrow(S)
  qp_solve(S, rep(0, n), qp_constraints(n, total, lower, upper, mu, target))
}

qp_max_utility <- function(S, mu, lambda, total = 1, lower = 0, upper = 1) {
  S <- as.matrix(S)
  n <- nrow(S)
  qp_solve(lambda * S, mu, qp_constraints(n, total, lower, upper))
}

# Everything starts at `lower`; what is left of the budget goes to the assets
# in decreasing order of mean, each filled up to `upper`.
greedy_max_mean <- function(mu, total = 1, lower = 0, upper = 1) {
  n <- length(mu)
  w <- rep(lower, n)
  left <- total - n * lower
  for (i in order(mu, decreasing = TRUE)) {
    step <- min(upper - lower, left)
    w[i] <- w[i] + step
    left <- left - step
  }
  w
}

# A well-conditioned positive-definite covariance of n assets.
pd_cov <- function(n, scale = 1) {
  x <- matrix(rnorm(4L * n * n), 4L * n, n)
  scale * (crossprod(x) / (4L * n) + diag(0.05, n))
}

# Rolling moments of the log returns of EuStockMarkets (4 indices) over
# windows of `width` days ending on `ends`.
eustock_moments <- function(ends, width = 250L) {
  r <- diff(log(EuStockMarkets))
  list(
    returns = r,
    mu = t(vapply(ends, function(e) colMeans(r[(e - width + 1L):e, ]), numeric(4))),
    sigma = vapply(ends, function(e) cov(r[(e - width + 1L):e, ]), matrix(0, 4, 4))
  )
}
