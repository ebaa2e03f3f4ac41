# A corpus of rolling problems for comparing two builds: every problem and
# variant, covariance families from well-conditioned to indefinite, means with
# ties and NA cells, boxes from long-only to lower = upper, positive-definite
# rows whose optimum is degenerate (bound multipliers of zero), and optima
# next to a face whose optimum is within the acceptance tolerance, and rows
# that real data make degenerate or non-convex (degenerate_families below).
# corpus(n_values, rows) returns a list of cases: list(fun, args, label).

make_covariance <- function(family, n) {
  a <- matrix(rnorm(n * n), n)
  switch(family,
    well = crossprod(a) / n + diag(0.2, n),
    daily = 1e-4 * (crossprod(a) / n + diag(0.05, n)),
    rank_deficient = {
      b <- matrix(rnorm(n * max(1, n %/% 2)), n)
      tcrossprod(b)
    },
    indefinite = {
      s <- crossprod(a) / n
      s - diag(mean(diag(s)), n)
    },
    duplicated = {
      s <- crossprod(a) / n + diag(0.1, n)
      if (n > 1) { s[n, ] <- s[1, ]; s[, n] <- s[, 1]; s[n, n] <- s[1, 1] }
      s
    },
    zero = matrix(0, n, n),
    identity = diag(n))
}

make_means <- function(family, n) {
  switch(family,
    random = rnorm(n, 0.05, 0.1),
    equal = rep(0.07, n),
    rounded = round(rnorm(n, 0, 0.2), 1),
    with_na = { m <- rnorm(n); m[sample(n, 1)] <- sample(c(NA, NaN), 1); m })
}

boxes <- list(
  long_only = list(total = 1, lower = 0, upper = 1),
  long_short = list(total = 1, lower = -0.5, upper = 1),
  tight = list(total = 1, lower = 0, upper = 0.3),
  fixed = list(total = NA, lower = 0.25, upper = 0.25),
  at_lower = list(total = NA, lower = 0.1, upper = 0.5),
  at_upper = list(total = NA, lower = 0, upper = 0.4),
  zero_total = list(total = 0, lower = -1, upper = 1))

box_args <- function(box, n) {
  total <- box$total
  if (is.na(total)) total <- if (identical(box$lower, box$upper)) n * box$lower
                             else if (box$lower > 0) n * box$lower else n * box$upper
  if (total > n * box$upper) total <- n * box$upper
  list(total = total, lower = box$lower, upper = box$upper)
}

# Means that make a chosen point the maximum-utility optimum with some of its
# bound multipliers exactly or nearly zero: an asset at a bound that could
# as well be free, the case where no shortcut can certify the optimum and the
# search runs in full. Returns the means and the point.
degenerate_means <- function(sigma, lambda, box) {
  n <- nrow(sigma)
  for (attempt in 1:50) {
    state <- sample(c("lo", "up", "in"), n, replace = TRUE, prob = c(0.4, 0.3, 0.3))
    w <- ifelse(state == "lo", box$lower, ifelse(state == "up", box$upper, NA))
    k <- sum(is.na(w))
    share <- if (k > 0) (box$total - sum(w, na.rm = TRUE)) / k else NA
    if (k > 0 && share > box$lower && share < box$upper) { w[is.na(w)] <- share; break }
    if (attempt == 50) { state <- rep("in", n); w <- rep(box$total / n, n) }
  }
  grad <- lambda * as.vector(sigma %*% w)
  scale <- mean(abs(grad)) + 1e-12
  m <- ifelse(state == "lo", -abs(rnorm(n)), ifelse(state == "up", abs(rnorm(n)), 0))
  m[runif(n) < 0.4] <- 0
  near <- runif(n) < 0.1
  m[near] <- 1e-9 * ifelse(state[near] == "lo", -1, 1)
  list(mu = grad + (rnorm(1) + m) * scale, w = w)
}

# A covariance whose minimum-variance weights under the budget alone are `w`:
# a positive-definite sigma0 plus b b' / (b'w), b = nu 1 - sigma0 w, with nu
# large enough that b'w > 0.
covariance_with_optimum <- function(sigma0, w) {
  total <- sum(w)
  nu <- 2 * as.numeric(t(w) %*% sigma0 %*% w) / total
  b <- nu - as.vector(sigma0 %*% w)
  sigma <- sigma0 + tcrossprod(b) / sum(b * w)
  (sigma + t(sigma)) / 2
}

# Rows whose optimum has a face, one constraint released, with its optimum
# within the acceptance tolerance (2^-26) of that constraint: the
# enumeration accepts that point, whose objective is smaller. Returns the
# cases for size n.
near_release_cases <- function(n, rows) {
  out <- list()
  total <- 1e-3
  box <- list(total = total, lower = 0, upper = total)
  # a bound: asset 1 would go 5e-9 or so below zero without it
  w_star <- lapply(seq_len(rows), function(i) {
    eps <- 5e-9 * runif(1, 0.3, 0.9)
    c(-eps, (total + eps) * prop.table(runif(n - 1, 0.5, 1.5)))
  })
  sigma <- array(vapply(seq_len(rows), function(i)
    covariance_with_optimum(make_covariance(if (i %% 2) "daily" else "well", n), w_star[[i]]),
    matrix(0, n, n)), c(n, n, rows))
  lambda <- 25
  mu <- t(vapply(seq_len(rows), function(i)
    lambda * as.vector(sigma[, , i] %*% w_star[[i]]) + rnorm(1, 0, 1e-4), numeric(n)))
  out[[1]] <- list(fun = "roll_min_var", args = c(list(sigma = sigma), box))
  out[[2]] <- list(fun = "roll_max_utility", args = c(list(mu = mu, sigma = sigma, lambda = lambda), box))
  # the target: the optimum without it is inside the box, its mean 5e-9 or
  # so below the target
  w_inside <- lapply(seq_len(rows), function(i) prop.table(runif(n, 0.5, 1.5)))
  sigma_inside <- array(vapply(seq_len(rows), function(i)
    covariance_with_optimum(make_covariance("well", n), w_inside[[i]]), matrix(0, n, n)),
    c(n, n, rows))
  means <- matrix(rnorm(rows * n, 5e-4, 1e-3), rows)
  target <- vapply(seq_len(rows), function(i)
    sum(means[i, ] * w_inside[[i]]) + 5e-9 * runif(1, 0.3, 0.9), 0)
  out[[3]] <- list(fun = "roll_min_var",
                   args = list(sigma = sigma_inside, mu = means, target = target, upper = 1))
  # the greedy vertex of the maximum mean with its weight in between 5e-9
  # from either bound
  k <- max(1, n %/% 2)
  for (shift in c(-5e-9, 5e-9)) {
    out[[length(out) + 1]] <- list(fun = "roll_max_mean",
      args = list(mu = means, total = k * 1e-3 + shift, lower = 0, upper = 1e-3))
  }
  out
}

# Rows whose optimum has n - 2 highly correlated assets at one bound: each
# release alone moves its weight by several times the tolerance, but
# releasing all of them together lands within it, and the enumeration
# accepts that point. Returns the cases for size n (n >= 7).
# A covariance whose first k assets are correlated rho ~ U(0.99, 0.9995),
# variance 0.04, and whose other assets have the covariance `rest`.
correlated_block <- function(n, k, rest) {
  sigma <- matrix(0, n, n)
  rho <- runif(1, 0.99, 0.9995)
  sigma[1:k, 1:k] <- 0.04 * (rho + (1 - rho) * diag(k))
  sigma[(k + 1):n, (k + 1):n] <- rest
  sigma
}

multi_release_cases <- function(n, rows) {
  k <- n - 2L
  lambda <- 1
  made <- lapply(seq_len(rows), function(i) {
    sigma <- correlated_block(n, k, diag(runif(2, 0.02, 0.06)))
    v <- runif(1, 0.85, 0.95) * 2^-26
    list(sigma = sigma, v = v, free_share = prop.table(runif(2, 0.5, 1.5)))
  })
  sigma <- array(vapply(made, `[[`, matrix(0, n, n), "sigma"), c(n, n, rows))
  out <- list()
  # below `lower` (budget 1e-3), and above `upper` (1e-3, budget (k + 1) 1e-3)
  for (side in c("lower", "upper")) {
    box <- if (side == "lower") list(total = 1e-3, lower = 0, upper = 1) else
      list(total = (k + 1) * 1e-3, lower = 0, upper = 1e-3)
    mu <- t(vapply(made, function(m) {
      at <- if (side == "lower") rep(-m$v, k) else rep(1e-3 + m$v, k)
      w <- c(at, (box$total - sum(at)) * m$free_share)
      lambda * as.vector(m$sigma %*% w)
    }, numeric(n)))
    out[[length(out) + 1]] <- list(fun = "roll_max_utility",
                                   args = c(list(mu = mu, sigma = sigma, lambda = lambda), box))
    out[[length(out) + 1]] <- list(fun = "roll_min_rss",
                                   args = c(list(xx = lambda * sigma, xy = array(t(mu), c(n, 1, rows))), box))
  }
  # minimum variance with a binding target, three weights free, budget 0.1
  # (means well above the target's tolerance): means mu = sigma w - a,
  # target mu'w, so that w, with n - 3 weights below `lower`, keeps the
  # budget and the target
  k3 <- n - 3L
  made3 <- lapply(seq_len(rows), function(i) {
    sigma <- correlated_block(n, k3, 0.04 * (0.3 + 0.7 * diag(3)))
    v <- runif(1, 0.85, 0.95) * 2^-26
    w <- c(rep(-v, k3), (0.1 + k3 * v) * prop.table(runif(3, 0.5, 1.5)))
    means <- as.vector(sigma %*% w) - rnorm(1, 0, 1e-3)
    list(sigma = sigma, means = means, target = sum(means * w))
  })
  out[[length(out) + 1]] <- list(fun = "roll_min_var",
    args = list(sigma = array(vapply(made3, `[[`, matrix(0, n, n), "sigma"), c(n, n, rows)),
                mu = t(vapply(made3, `[[`, numeric(n), "means")),
                target = vapply(made3, `[[`, 0, "target"), total = 0.1, lower = 0, upper = 1))
  out
}

# Minimum variance with a target that the least-variance point w0 misses by
# a fraction of the tolerance: n - 1 assets inside the box and the last at
# `lower`, its gradient a little above the others'. The point that meets the
# target exactly holds the last asset inside the box; where w0 misses the
# target by less than the tolerance, the enumeration takes w0 (less
# variance), elsewhere that point.
target_let_go_cases <- function(n, rows) {
  k <- n - 1L
  made <- lapply(seq_len(rows), function(i) {
    core <- 1e-4 * (diag(runif(k, 0.8, 1.2)) + 0.05 * tcrossprod(runif(k)))
    w_core <- solve(core, rep(1, k))
    w_core <- w_core / sum(w_core)
    nu <- as.vector(core %*% w_core)[1]
    cross <- nu * (1 + 10^runif(1, -8, -6)) * w_core / sum(w_core^2)
    sigma <- matrix(0, n, n)
    sigma[1:k, 1:k] <- core
    sigma[n, 1:k] <- sigma[1:k, n] <- cross
    sigma[n, n] <- 1.5 * sum(cross * solve(core, cross)) + 1e-5
    spread <- 10^runif(1, -4, -3)
    means <- c(1 + spread * sort(runif(k)), 1 + spread * runif(1, 2, 10))
    w0 <- c(w_core, 0)
    list(sigma = sigma, means = means, target = sum(means * w0) + runif(1, 0.3, 1.2) * 2^-26)
  })
  list(list(fun = "roll_min_var",
            args = list(sigma = array(vapply(made, `[[`, matrix(0, n, n), "sigma"), c(n, n, rows)),
                        mu = t(vapply(made, `[[`, numeric(n), "means")),
                        target = vapply(made, `[[`, 0, "target"))))
}

# `which`: "all" (every case, the degenerate families last), "degenerate"
# (those families alone, for few slow rows at large n).
corpus <- function(n_values = 2:5, rows = 3, seed = 1, which = "all") {
  set.seed(seed)
  which <- match.arg(which, c("all", "degenerate"))
  if (which == "degenerate") return(degenerate_corpus(n_values, rows))
  cov_families <- c("well", "daily", "rank_deficient", "indefinite", "duplicated", "zero", "identity")
  mean_families <- c("random", "equal", "rounded", "with_na")
  cases <- list()
  add <- function(fun, args, label) cases[[length(cases) + 1]] <<- list(fun = fun, args = args, label = label)
  for (n in n_values) for (cf in cov_families) for (bn in names(boxes)) {
    mf <- mean_families[(length(cases) %% length(mean_families)) + 1]
    box <- box_args(boxes[[bn]], n)
    sigma <- array(vapply(seq_len(rows), function(i) make_covariance(cf, n), matrix(0, n, n)),
                   c(n, n, rows))
    mu <- t(vapply(seq_len(rows), function(i) make_means(mf, n), numeric(n)))
    if (n == 1) mu <- t(mu)
    label <- sprintf("n=%d cov=%s mean=%s box=%s", n, cf, mf, bn)
    add("roll_max_mean", c(list(mu = mu), box), label)
    add("roll_min_var", c(list(sigma = sigma), box), label)
    reachable <- apply(mu, 1, function(m) if (anyNA(m)) NA else
      mean(sort(m, decreasing = TRUE)[seq_len(max(1, floor(box$total / max(box$upper, 1e-9))))]))
    target <- ifelse(is.na(reachable), 0, reachable * runif(rows, 0.3, 1.1))
    add("roll_min_var", c(list(sigma = sigma, mu = mu, target = target), box), label)
    add("roll_max_utility", c(list(mu = mu, sigma = sigma, lambda = sample(c(0, 1, 10), 1)), box), label)
    add("roll_min_rss", c(list(xx = sigma, xy = array(t(mu), c(n, 1, rows))), box), label)
  }
  # Degenerate optima on positive-definite rows (after the cases above, so
  # that adding them changed none of those).
  for (n in n_values[n_values >= 2]) for (bn in c("long_only", "long_short", "tight")) {
    box <- box_args(boxes[[bn]], n)
    lambda <- 25
    sigma <- array(vapply(seq_len(rows), function(i) make_covariance(if (i %% 2) "daily" else "well", n),
                          matrix(0, n, n)), c(n, n, rows))
    made <- lapply(seq_len(rows), function(i) degenerate_means(sigma[, , i], lambda, box))
    mu <- t(vapply(made, `[[`, numeric(n), "mu"))
    target <- vapply(seq_len(rows), function(i) sum(made[[i]]$mu * made[[i]]$w), 0)
    label <- sprintf("n=%d degenerate optimum box=%s", n, bn)
    add("roll_max_utility", c(list(mu = mu, sigma = sigma, lambda = lambda), box), label)
    add("roll_min_rss", c(list(xx = lambda * sigma, xy = array(t(mu), c(n, 1, rows))), box), label)
    add("roll_min_var", c(list(sigma = sigma, mu = mu, target = target), box), label)
  }
  # Optima next to a face whose optimum is within the tolerance (after the
  # cases above, which they leave unchanged).
  for (n in n_values[n_values >= 3]) {
    for (made in near_release_cases(n, rows)) {
      add(made$fun, made$args, sprintf("n=%d face optimum within the tolerance", n))
    }
  }
  # Many releases together within the tolerance (after all of the above).
  for (n in n_values[n_values >= 7]) {
    for (made in multi_release_cases(n, rows)) {
      add(made$fun, made$args, sprintf("n=%d releases together within the tolerance", n))
    }
  }
  # A target let go within the tolerance (after all of the above).
  for (n in n_values[n_values >= 3]) {
    for (made in target_let_go_cases(n, rows)) {
      add(made$fun, made$args, sprintf("n=%d target let go within the tolerance", n))
    }
  }
  # Rows that real data make degenerate or non-convex (after all of the above).
  c(cases, degenerate_corpus(n_values, rows))
}

# ---- rows that real data make degenerate or non-convex --------------------------
# One row of a family: the covariance (daily scale), the means and a point w0
# inside the box that the regression's X'y is built around. Families:
#   well           sample covariance of 5n returns (the reference for speed)
#   cash_zero      an asset with constant returns: its row and column are 0
#   cash_tiny      its returns vary by 1e-12 of the others' variance
#   short_window   sample covariance of max(2, n %/% 2) returns (rank < n)
#   equal_window   sample covariance of n returns (rank n - 1)
#   duplicated     the last asset's returns are the first's (an index and a
#                  fund that tracks it): equal rows, columns and means
#   factor         B B' of max(1, n %/% 3) factors, no specific risk
#   pairwise       pairwise-complete covariance of 2n returns with a quarter
#                  of them missing (indefinite on most rows)
#   indefinite     a random symmetric matrix
degenerate_families <- c("cash_zero", "cash_tiny", "short_window", "equal_window",
                         "duplicated", "factor", "pairwise", "indefinite")

daily_returns <- function(obs, n) {
  vol <- 0.01 * runif(n, 0.5, 2)
  sweep(matrix(rnorm(obs * n), obs) %*% diag(vol, n), 2, rnorm(n, 5e-4, 5e-4), "+")
}

degenerate_row <- function(family, n) {
  cash_returns <- function(obs, sd) 1e-4 + sd * rnorm(obs)
  made <- switch(family,
    well = { x <- daily_returns(5 * n, n); list(sigma = cov(x), mu = colMeans(x)) },
    cash_zero = {
      x <- daily_returns(5 * n, n)
      x[, n] <- 1e-4
      sigma <- cov(x)
      sigma[n, ] <- sigma[, n] <- 0
      list(sigma = sigma, mu = c(colMeans(x)[-n], 1e-4))
    },
    cash_tiny = {
      x <- daily_returns(5 * n, n)
      x[, n] <- cash_returns(5 * n, 1e-6 * sqrt(mean(apply(x[, -n, drop = FALSE], 2, var))))
      list(sigma = cov(x), mu = colMeans(x))
    },
    short_window = { x <- daily_returns(max(2, n %/% 2), n); list(sigma = cov(x), mu = colMeans(x)) },
    equal_window = { x <- daily_returns(n, n); list(sigma = cov(x), mu = colMeans(x)) },
    duplicated = {
      x <- daily_returns(5 * n, n)
      if (n > 1) x[, n] <- x[, 1]
      list(sigma = cov(x), mu = colMeans(x))
    },
    factor = {
      b <- matrix(rnorm(n * max(1, n %/% 3)), n) * 0.01
      list(sigma = tcrossprod(b), mu = as.vector(b %*% rnorm(ncol(b), 0.05, 0.05)))
    },
    pairwise = {
      repeat {
        x <- daily_returns(2 * n + 2, n)
        x[sample(length(x), length(x) %/% 4)] <- NA
        sigma <- suppressWarnings(cov(x, use = "pairwise.complete.obs"))
        if (!anyNA(sigma)) break
      }
      list(sigma = sigma, mu = colMeans(x, na.rm = TRUE))
    },
    indefinite = {
      a <- matrix(rnorm(n * n), n)
      list(sigma = 1e-4 * (a + t(a)) / 2, mu = rnorm(n, 5e-4, 1e-3))
    })
  made$sigma <- (made$sigma + t(made$sigma)) / 2
  made$w0 <- prop.table(runif(n, 0.5, 1.5))
  made
}

# The boxes of these rows: the bench's long-only box, upper = 2.5/n (at most
# 1), and one with short positions.
degenerate_boxes <- function(n) list(
  capped = list(total = 1, lower = 0, upper = min(1, 2.5 / n)),
  long_short = list(total = 1, lower = -0.5, upper = 1))

# The four routines on `rows` rows of a family, as a named list of cases
# (fun, args). The regression's X'y is X'X w0 plus noise; the target sits 70%
# of the way from the lowest to the highest mean the box allows; lambda = 25.
degenerate_cases <- function(family, n, rows, box) {
  made <- lapply(seq_len(rows), function(i) degenerate_row(family, n))
  sigma <- array(vapply(made, `[[`, matrix(0, n, n), "sigma"), c(n, n, rows))
  mu <- matrix(t(vapply(made, `[[`, numeric(n), "mu")), rows)
  greedy <- function(m) {
    w <- rep(box$lower, n); left <- box$total - n * box$lower
    for (i in order(m, decreasing = TRUE)) {
      step <- min(box$upper - box$lower, left); w[i] <- w[i] + step; left <- left - step
    }
    w
  }
  target <- vapply(seq_len(rows), function(t) {
    hi <- sum(mu[t, ] * greedy(mu[t, ])); lo <- sum(mu[t, ] * greedy(-mu[t, ]))
    lo + 0.7 * (hi - lo)
  }, 0)
  xy <- vapply(made, function(m) {
    scale <- sqrt(max(abs(diag(m$sigma)), 1e-12))
    as.vector(m$sigma %*% m$w0) + 0.1 * scale * scale * rnorm(n)
  }, numeric(n))
  list(
    max_mean = list(fun = "roll_max_mean", args = c(list(mu = mu), box)),
    min_var = list(fun = "roll_min_var", args = c(list(sigma = sigma), box)),
    min_var_target = list(fun = "roll_min_var",
                          args = c(list(sigma = sigma, mu = mu, target = target), box)),
    max_utility = list(fun = "roll_max_utility",
                       args = c(list(mu = mu, sigma = sigma, lambda = 25), box)),
    min_rss = list(fun = "roll_min_rss",
                   args = c(list(xx = sigma, xy = array(xy, c(n, 1, rows))), box)))
}

# Every family, box and routine for sizes `n_values`, as corpus cases.
degenerate_corpus <- function(n_values, rows) {
  cases <- list()
  for (n in n_values[n_values >= 2]) for (family in degenerate_families) {
    for (bn in names(degenerate_boxes(n))) {
      made <- degenerate_cases(family, n, rows, degenerate_boxes(n)[[bn]])
      for (case in made) {
        cases[[length(cases) + 1]] <- list(
          fun = case$fun, args = case$args,
          label = sprintf("n=%d degenerate family=%s box=%s", n, family, bn))
      }
    }
  }
  cases
}
