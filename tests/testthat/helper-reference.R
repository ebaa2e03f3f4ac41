# A second, deliberately naive implementation of the row procedure in plain R.
# It shares nothing with the compiled code: the bordered system is built here
# from scratch, every active set is enumerated in ascending mask order, and the
# reduced system goes through base R's solve(), which factorises with LAPACK's
# dgesv and refuses an exactly singular system or one whose 1-norm reciprocal
# condition estimate is below .Machine$double.eps (the same success rule as the
# package's reduced solve). Slow: meant for n <= 5 and a handful of rows.

ref_tol <- 2^-26

# Dot product with two running sums (even and odd positions), added at the
# end: the summation order the package uses for mu . w.
ref_dot <- function(x, y) {
  n <- length(x)
  s_even <- 0
  s_odd <- 0
  i <- 1L
  while (i + 1L <= n) {
    s_even <- s_even + x[i] * y[i]
    s_odd <- s_odd + x[i + 1L] * y[i + 1L]
    i <- i + 2L
  }
  if (i <= n) s_even <- s_even + x[i] * y[i]
  s_even + s_odd
}

# w' S w as dot(w, S w), each element of S w a plain running sum.
ref_quad <- function(S, w) {
  n <- length(w)
  Sw <- numeric(n)
  for (i in seq_len(n)) {
    s <- 0
    for (j in seq_len(n)) s <- s + S[i, j] * w[j]
    Sw[i] <- s
  }
  ref_dot(w, Sw)
}

# The bordered system before any row data: weights 1..n, budget row n+1,
# [target row n+2], then the n lower-bound rows, then the n upper-bound rows.
ref_template <- function(n, total, lower, upper, target_row = FALSE) {
  N <- 3L * n + 1L + target_row
  A <- matrix(0, N, N)
  b <- numeric(N)
  A[n + 1L, seq_len(n)] <- 1
  A[seq_len(n), n + 1L] <- 1
  b[n + 1L] <- total
  first_lower <- n + 1L + target_row
  for (i in seq_len(n)) {
    lo <- first_lower + i
    up <- first_lower + n + i
    A[lo, i] <- 1
    A[i, lo] <- 1
    b[lo] <- lower
    A[up, i] <- 1
    A[i, up] <- 1
    b[up] <- upper
  }
  list(A = A, b = b)
}

# Kept positions for every mask 0 .. 2^K - 1: weights and budget always,
# optional row j (position n+2+j) only while bit j of the mask is clear.
ref_kept_cache <- new.env()
ref_kept <- function(n, K) {
  key <- paste(n, K)
  if (is.null(ref_kept_cache[[key]])) {
    ref_kept_cache[[key]] <- lapply(seq_len(2^K) - 1, function(m) {
      clear <- bitwAnd(as.integer(m), as.integer(2^(seq_len(K) - 1))) == 0L
      c(seq_len(n + 1L), n + 1L + which(clear))
    })
  }
  ref_kept_cache[[key]]
}

ref_min_skip_nan <- function(x) {
  x <- x[!is.na(x)]
  if (length(x)) min(x) else Inf
}
ref_max_skip_nan <- function(x) {
  x <- x[!is.na(x)]
  if (length(x)) max(x) else -Inf
}

# One row: A and b hold the row's data; objective(w) and extra_ok(w) come
# from the problem, magnitude(w) is the size of the terms that make up the
# objective (used only to judge exact ties). Returns the selected weights (NA
# if no candidate was accepted) with the winning mask, its objective and every
# candidate that passed the acceptance test as attributes.
ref_solve_row <- function(A, b, n, K, lower, upper, objective, magnitude,
                          extra_ok = function(w) TRUE) {
  best <- Inf
  accepted <- 0L
  out <- rep(NA_real_, n)
  win <- NA_integer_
  passed <- list()
  kept <- ref_kept(n, K)
  for (m in seq_along(kept)) {
    k <- kept[[m]]
    x <- tryCatch(solve(A[k, k, drop = FALSE], b[k]), error = function(e) NULL)
    # A system refused only because its condition estimate fell just short
    # of the limit: another LU and estimator may pass it. Its candidate is
    # kept aside (see compare_rows) and does not compete.
    borderline <- is.null(x)
    if (borderline) x <- ref_borderline_solve(A[k, k, drop = FALSE], b[k])
    if (is.null(x)) next
    w <- x[seq_len(n)]
    if (!(ref_min_skip_nan(w) - lower >= -ref_tol)) next
    if (!(ref_max_skip_nan(w) - upper <= ref_tol)) next
    if (!isTRUE(extra_ok(w))) next
    obj <- objective(w)
    if (is.na(obj)) next
    passed[[length(passed) + 1L]] <- list(mask = m - 1L, w = w, objective = obj,
                                          magnitude = magnitude(w),
                                          borderline = borderline)
    if (borderline) next
    if (best >= obj) {
      accepted <- accepted + 1L
      out <- w
      best <- obj
      win <- m - 1L
    }
  }
  attr(out, "mask") <- win
  attr(out, "objective") <- if (accepted > 0L) best else NA_real_
  attr(out, "candidates") <- passed
  out
}

# The solution of a system whose reciprocal condition estimate lies within a
# factor of 100 below the solve's limit (and that is not exactly singular);
# NULL otherwise.
ref_borderline_solve <- function(A, b) {
  rc <- tryCatch(rcond(A), error = function(e) 0)
  if (!is.finite(rc) || rc < .Machine$double.eps / 100) return(NULL)
  tryCatch(solve(A, b, tol = 0), error = function(e) NULL)
}

ref_collect <- function(rows, n) {
  res <- matrix(NA_real_, length(rows), n)
  for (t in seq_along(rows)) res[t, ] <- rows[[t]]
  attr(res, "mask") <- vapply(rows, attr, 0L, "mask")
  attr(res, "objective") <- vapply(rows, attr, 0, "objective")
  attr(res, "candidates") <- lapply(rows, attr, "candidates")
  res
}

ref_as_cube <- function(sigma, n_rows) {
  if (is.null(dim(sigma))) array(as.double(sigma), c(1L, 1L, n_rows)) else sigma
}

ref_max_mean <- function(mu, total = 1, lower = 0, upper = 1) {
  n <- ncol(mu)
  tmpl <- ref_template(n, total, lower, upper)
  rows <- lapply(seq_len(nrow(mu)), function(t) {
    A <- tmpl$A
    m <- mu[t, ]
    A[1L, seq_len(n)] <- m
    A[seq_len(n), 1L] <- m
    ref_solve_row(A, tmpl$b, n, 2L * n, lower, upper,
                  function(w) -ref_dot(m, w),
                  function(w) ref_dot(abs(m), abs(w)))
  })
  ref_collect(rows, n)
}

ref_min_var <- function(sigma, total = 1, lower = 0, upper = 1) {
  n <- dim(sigma)[2L]
  tmpl <- ref_template(n, total, lower, upper)
  rows <- lapply(seq_len(dim(sigma)[3L]), function(t) {
    S <- matrix(sigma[, , t], n, n)
    A <- tmpl$A
    A[seq_len(n), seq_len(n)] <- S
    ref_solve_row(A, tmpl$b, n, 2L * n, lower, upper,
                  function(w) ref_quad(S, w),
                  function(w) ref_quad(abs(S), abs(w)))
  })
  ref_collect(rows, n)
}

ref_min_var_target <- function(sigma, mu, target, total = 1, lower = 0,
                               upper = 1) {
  n <- ncol(mu)
  sigma <- ref_as_cube(sigma, nrow(mu))
  tmpl <- ref_template(n, total, lower, upper, target_row = TRUE)
  rows <- lapply(seq_len(nrow(mu)), function(t) {
    S <- matrix(sigma[, , t], n, n)
    m <- mu[t, ]
    tau <- target[t]
    A <- tmpl$A
    b <- tmpl$b
    A[seq_len(n), seq_len(n)] <- S
    A[n + 2L, seq_len(n)] <- m
    A[seq_len(n), n + 2L] <- m
    b[n + 2L] <- tau
    ref_solve_row(A, b, n, 2L * n + 1L, lower, upper,
                  function(w) ref_quad(S, w),
                  function(w) ref_quad(abs(S), abs(w)),
                  function(w) tau - ref_dot(m, w) <= ref_tol)
  })
  ref_collect(rows, n)
}

ref_max_utility <- function(mu, sigma, lambda = 1, total = 1, lower = 0,
                            upper = 1) {
  n <- ncol(mu)
  sigma <- ref_as_cube(sigma, nrow(mu))
  tmpl <- ref_template(n, total, lower, upper)
  rows <- lapply(seq_len(nrow(mu)), function(t) {
    S <- matrix(sigma[, , t], n, n)
    m <- mu[t, ]
    A <- tmpl$A
    b <- tmpl$b
    A[seq_len(n), seq_len(n)] <- lambda * S
    b[seq_len(n)] <- m
    ref_solve_row(A, b, n, 2L * n, lower, upper,
                  function(w) (0.5 * lambda) * ref_quad(S, w) - ref_dot(m, w),
                  function(w) (0.5 * lambda) * ref_quad(abs(S), abs(w)) +
                    ref_dot(abs(m), abs(w)))
  })
  ref_collect(rows, n)
}

# The regression is the utility problem with lambda 1, X'X as the covariance
# and the columns of X'y (one per window) as the rows of means.
ref_min_rss <- function(xx, xy, total = 1, lower = 0, upper = 1) {
  if (is.null(dim(xx))) xx <- array(as.double(xx), c(1L, 1L, length(xx)))
  n_rows <- dim(xx)[3L]
  n <- dim(xx)[2L]
  mu <- t(matrix(as.double(xy), n, n_rows))
  ref_max_utility(mu, xx, 1, total, lower, upper)
}

# ---- case generators shared by the differential and peer tests ----------

# One covariance matrix of a named family.
gen_cov <- function(family, n) {
  x <- matrix(rnorm(3L * n * n), 3L * n, n)
  switch(family,
    well = crossprod(x) / (3L * n) + diag(0.1, n),
    daily = (crossprod(x) / (3L * n) + diag(0.1, n)) * 1e-4,
    rank_deficient = {
      b <- matrix(rnorm(n * max(1L, n - 2L)), n)
      tcrossprod(b)
    },
    indefinite = {
      q <- qr.Q(qr(matrix(rnorm(n * n), n)))
      ev <- rnorm(n)
      ev[1L] <- -abs(ev[1L]) - 0.2
      ev[n] <- abs(ev[n]) + 0.2
      s <- q %*% diag(ev, n) %*% t(q)
      (s + t(s)) / 2
    },
    duplicated = {
      x[, n] <- x[, 1L]
      crossprod(x) / (3L * n)
    },
    zero = matrix(0, n, n),
    identity = diag(n),
    # eigenvalues from 1 down to 1e-20: reduced systems near the solve's limit
    ill = {
      q <- qr.Q(qr(matrix(rnorm(n * n), n)))
      ev <- c(1, 10^-runif(n - 1L, 0, 20))
      s <- q %*% diag(ev, n) %*% t(q)
      (s + t(s)) / 2
    },
    stop("unknown covariance family ", family)
  )
}

gen_cube <- function(family, n, n_rows) {
  array(unlist(lapply(seq_len(n_rows), function(t) gen_cov(family, n))),
        c(n, n, n_rows))
}

# A matrix of means, n_rows x n, of a named family.
gen_means <- function(family, n, n_rows) {
  m <- matrix(rnorm(n_rows * n, 0.05, 0.3), n_rows, n)
  switch(family,
    random = m,
    equal = matrix(rep(round(rnorm(n_rows), 2), n), n_rows, n),
    one_decimal = round(m, 1),
    # the last asset's mean is the first's: a tie wherever the fill's
    # boundary falls between them
    duplicated = { m[, n] <- m[, 1]; m },
    with_na = {
      cells <- sample(length(m), max(1L, length(m) %/% 4L))
      m[cells] <- sample(c(NA, NaN), length(cells), replace = TRUE)
      m
    },
    stop("unknown mean family ", family)
  )
}

# Box and budget settings; each is valid for every n >= 1.
gen_box <- function(family, n) {
  switch(family,
    long_only = list(total = 1, lower = 0, upper = 1),
    long_short = list(total = 1, lower = -0.5, upper = 1.5),
    tight_upper = list(total = 1, lower = 0, upper = 1 / n + 0.07),
    lower_eq_upper = list(total = n * 0.3, lower = 0.3, upper = 0.3),
    total_at_lower = list(total = n * 0.1, lower = 0.1, upper = 0.7),
    total_at_upper = list(total = n * 0.6, lower = -0.2, upper = 0.6),
    total_zero = list(total = 0, lower = -1, upper = 1),
    stop("unknown box family ", family)
  )
}

cov_families <- c("well", "daily", "rank_deficient", "indefinite",
                  "duplicated", "zero", "identity")
mean_families <- c("random", "equal", "one_decimal", "with_na")
box_families <- c("long_only", "long_short", "tight_upper", "lower_eq_upper",
                  "total_at_lower", "total_at_upper", "total_zero")

# Agreement: identical NA pattern, weights within 1e-9 relative.
same_weights <- function(a, b, rel = 1e-9) {
  a <- unclass(a)
  b <- unclass(b)
  attributes(a) <- list(dim = dim(a))
  attributes(b) <- list(dim = dim(b))
  if (!identical(dim(a), dim(b))) return(FALSE)
  if (!identical(is.na(a), is.na(b))) return(FALSE)
  ok <- !is.na(a)
  all(abs(a[ok] - b[ok]) <= rel * pmax(1, abs(b[ok])))
}

# Compares a package result with a reference result row by row. A row that
# differs is an exact tie when the package's weights are one of the
# reference's accepted candidates and that candidate's objective equals the
# best one up to rounding (1e-12 of the size of its terms): in exact
# arithmetic the two objectives are equal, and which one wins the ">=" in
# floating point depends on the summation order of the objective, which is
# not part of the contract. It is also a tie when the package's weights are
# the candidate of a system the reference refused only by a hair (its
# condition estimate within a factor of 100 of the limit) and that candidate
# is at least as good as the reference's, up to the same rounding: the
# package estimates the condition of the same system with its own LU and
# estimator, and so close to the limit the two may fall on either side.
# Returns the row numbers of genuine disagreements and of ties.
compare_rows <- function(got, want, tie_rel = 1e-12) {
  got <- matrix(unclass(got), nrow(want))
  mism <- integer()
  ties <- integer()
  for (t in seq_len(nrow(want))) {
    g <- got[t, ]
    r <- want[t, ]
    if (same_weights(matrix(g, 1L), matrix(r, 1L))) next
    best <- attr(want, "objective")[t]
    candidates <- attr(want, "candidates")[[t]]
    winner <- Filter(function(cand) !cand$borderline &&
                       identical(cand$mask, attr(want, "mask")[t]), candidates)
    winner_size <- if (length(winner)) winner[[1L]]$magnitude else 0
    is_tie <- !anyNA(g) && !is.na(best) &&
      any(vapply(candidates, function(cand) {
        if (!same_weights(matrix(g, 1L), matrix(cand$w, 1L))) return(FALSE)
        if (cand$borderline) {
          cand$objective - best <=
            tie_rel * max(cand$magnitude, winner_size, abs(best))
        } else {
          abs(cand$objective - best) <= tie_rel * max(cand$magnitude, abs(best))
        }
      }, TRUE))
    if (is_tie) ties <- c(ties, t) else mism <- c(mism, t)
  }
  list(mismatch = mism, tie = ties)
}
