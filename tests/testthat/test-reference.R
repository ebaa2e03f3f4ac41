# Differential tests: every routine against the plain-R enumeration of
# helper-reference.R on randomised rows of many kinds (fixed seeds). Agreement
# means the same NA pattern and weights within 1e-9 relative.

routines <- list(
  max_mean = list(pkg = roll_max_mean, ref = ref_max_mean),
  min_var = list(pkg = roll_min_var, ref = ref_min_var),
  min_var_target = list(pkg = roll_min_var, ref = ref_min_var_target),
  max_utility = list(pkg = roll_max_utility, ref = ref_max_utility),
  min_rss = list(pkg = roll_min_rss, ref = ref_min_rss)
)

# Runs each case through the package and the reference and returns the
# labels of the cases that disagree, with both results, so that a failure
# shows the data. Rows where the two sides picked different candidates of
# exactly tied objective (see compare_rows) are not disagreements; set
# PLOMVEX_SHOW_TIES=true to have them listed.
disagreements <- function(cases) {
  bad <- character()
  show <- function(x) paste(format(unclass(x), digits = 17), collapse = " ")
  for (cs in cases) {
    r <- routines[[cs$routine]]
    got <- do.call(r$pkg, cs$args)
    want <- do.call(r$ref, cs$args)
    if (!identical(dim(got), dim(want)) || !is.double(got)) {
      bad <- c(bad, paste(cs$label, ": result of wrong shape or type"))
      next
    }
    cmp <- compare_rows(got, want)
    for (t in cmp$mismatch) {
      bad <- c(bad, sprintf("%s row %d\n  package:   %s\n  reference: %s (mask %d)",
                            cs$label, t, show(got[t, ]), show(want[t, ]),
                            attr(want, "mask")[t]))
    }
    if (length(cmp$tie) && isTRUE(as.logical(Sys.getenv("PLOMVEX_SHOW_TIES")))) {
      cat(sprintf("tie: %s rows %s\n", cs$label, paste(cmp$tie, collapse = ",")),
          file = stderr())
    }
  }
  bad
}

# Sizes cycle through 1..5 assets; five assets get fewer rows (the reference
# is slow there).
size_cycle <- c(2L, 3L, 4L, 1L, 5L, 3L, 4L, 2L)
pick_size <- function(k) size_cycle[(k - 1L) %% length(size_cycle) + 1L]
rows_for <- function(n) if (n >= 5L) 2L else 3L

# Targets spread from below the smallest to above the largest mean of each row
# (scaled by the budget), so some bind, some do not and some are unreachable.
# With a zero budget the scaled range collapses to 0, so the targets are
# spread around 0 instead.
gen_targets <- function(mu, total) {
  u <- rep_len(c(-0.2, 0.35, 0.8, 1.3), nrow(mu))
  lo <- apply(mu, 1, min)
  hi <- apply(mu, 1, max)
  total * (lo + u * (hi - lo)) + ifelse(total == 0, u - 0.5, 0)
}

test_that("maximum mean agrees with the reference", {
  set.seed(101)
  cases <- list()
  k <- 0L
  for (mf in c(mean_families, "scaled_up", "tiny", "duplicated")) for (bf in box_families) {
    k <- k + 1L
    n <- pick_size(k)
    nr <- rows_for(n) + 2L
    mu <- switch(mf,
      scaled_up = gen_means("random", n, nr) * 1e5,
      tiny = gen_means("random", n, nr) * 1e-6,
      gen_means(mf, n, nr))
    args <- c(list(mu = mu), gen_box(bf, n))
    cases[[k]] <- list(routine = "max_mean", args = args,
                       label = sprintf("max_mean %s/%s n=%d", mf, bf, n))
  }
  expect_identical(disagreements(cases), character())
})

test_that("minimum variance without target agrees with the reference", {
  set.seed(202)
  cases <- list()
  k <- 0L
  for (cf in cov_families) for (bf in box_families) {
    k <- k + 1L
    n <- pick_size(k)
    args <- c(list(sigma = gen_cube(cf, n, rows_for(n))), gen_box(bf, n))
    cases[[k]] <- list(routine = "min_var", args = args,
                       label = sprintf("min_var %s/%s n=%d", cf, bf, n))
  }
  expect_identical(disagreements(cases), character())
})

test_that("minimum variance with target agrees with the reference", {
  set.seed(303)
  cases <- list()
  k <- 0L
  for (cf in cov_families) for (mf in mean_families) for (bf in box_families) {
    k <- k + 1L
    n <- pick_size(k)
    nr <- rows_for(n)
    box <- gen_box(bf, n)
    mu <- gen_means(mf, n, nr)
    target <- gen_targets(mu, box$total)
    if (mf == "with_na") target[nr] <- NA
    sigma <- gen_cube(cf, n, nr)
    if (n == 1L && k %% 2L == 0L) sigma <- as.vector(sigma)
    args <- c(list(sigma = sigma, mu = mu, target = target), box)
    cases[[k]] <- list(routine = "min_var_target", args = args,
                       label = sprintf("min_var_target %s/%s/%s n=%d",
                                       cf, mf, bf, n))
  }
  expect_identical(disagreements(cases), character())
})

test_that("nearly equal means under a binding target agree with the reference", {
  # The budget and target rows nearly parallel: the shortcut must not take a
  # minimum on their plane from an elimination that has lost its digits.
  set.seed(404)
  cases <- list()
  for (n in 3:4) for (spread in c(1e-6, 1e-10, 1e-13)) {
    sigma <- gen_cube("well", n, 3L)
    mu <- matrix(5e-2 + spread * rnorm(3L * n), 3L, n)
    # above the equal weights' mean, within reach: the target binds
    target <- rowMeans(mu) + 0.2 * (apply(mu, 1, max) - rowMeans(mu))
    cases[[length(cases) + 1L]] <- list(
      routine = "min_var_target",
      args = list(sigma = sigma, mu = mu, target = target, total = 1, lower = -1, upper = 1),
      label = sprintf("min_var_target spread %g n=%d", spread, n))
  }
  expect_identical(disagreements(cases), character())
})

test_that("covariances of rank 1 and 2 agree with the reference", {
  # Most reduced systems are singular here: every free set with more weights
  # than the rank plus one. The package passes such a free set over whole
  # when its one condition estimate fails; the reference refuses each of its
  # active sets in turn.
  set.seed(505)
  cases <- list()
  for (n in 3:5) for (rank in 1:2) for (bf in c("long_only", "long_short", "tight_upper",
                                                "total_zero")) {
    sigma <- array(vapply(1:2, function(i) tcrossprod(matrix(rnorm(n * rank), n)),
                          matrix(0, n, n)), c(n, n, 2L))
    mu <- gen_means("random", n, 2L)
    box <- gen_box(bf, n)
    cases[[length(cases) + 1L]] <- list(
      routine = "min_var", args = c(list(sigma = sigma), box),
      label = sprintf("min_var rank %d/%s n=%d", rank, bf, n))
    cases[[length(cases) + 1L]] <- list(
      routine = "max_utility", args = c(list(mu = mu, sigma = sigma, lambda = 4), box),
      label = sprintf("max_utility rank %d/%s n=%d", rank, bf, n))
  }
  expect_identical(disagreements(cases), character())
})

test_that("maximum utility agrees with the reference", {
  set.seed(404)
  lambdas <- c(1, 5, 0, 0.5, 30)
  cases <- list()
  k <- 0L
  for (cf in cov_families) for (mf in mean_families) for (bf in box_families) {
    k <- k + 1L
    n <- pick_size(k)
    nr <- rows_for(n)
    sigma <- gen_cube(cf, n, nr)
    if (n == 1L && k %% 2L == 0L) sigma <- as.vector(sigma)
    lambda <- lambdas[(k - 1L) %% length(lambdas) + 1L]
    args <- c(list(mu = gen_means(mf, n, nr), sigma = sigma, lambda = lambda),
              gen_box(bf, n))
    cases[[k]] <- list(routine = "max_utility", args = args,
                       label = sprintf("max_utility %s/%s/%s n=%d lambda=%g",
                                       cf, mf, bf, n, lambda))
  }
  expect_identical(disagreements(cases), character())
})

test_that("minimum residual sum of squares agrees with the reference", {
  set.seed(505)
  x_families <- c("well", "rank_deficient", "duplicated", "zero", "identity",
                  "with_na")
  cases <- list()
  k <- 0L
  for (xf in x_families) for (bf in box_families) {
    k <- k + 1L
    n <- pick_size(k)
    nr <- rows_for(n)
    xx <- array(0, c(n, n, nr))
    xy <- array(0, c(n, 1L, nr))
    for (t in seq_len(nr)) {
      x <- matrix(rnorm(8L * n), 8L, n)
      if (xf == "rank_deficient" && n > 1L) x[, n] <- x[, 1L] - x[, 2L]
      if (xf == "duplicated") x[, n] <- x[, 1L]
      if (xf == "zero") x[] <- 0
      y <- x %*% runif(n) + rnorm(8L, sd = 0.1)
      xx[, , t] <- if (xf == "identity") diag(n) else crossprod(x)
      xy[, , t] <- crossprod(x, y)
    }
    if (xf == "with_na") xy[sample(length(xy), 1L)] <- NaN
    if (n == 1L && k %% 2L == 0L) {
      xx <- as.vector(xx)
      xy <- as.vector(xy)
    }
    args <- c(list(xx = xx, xy = xy), gen_box(bf, n))
    cases[[k]] <- list(routine = "min_rss", args = args,
                       label = sprintf("min_rss %s/%s n=%d", xf, bf, n))
  }
  expect_identical(disagreements(cases), character())
})

test_that("extreme cells agree with the reference in every routine", {
  # Infinite, huge and tiny values in one cell of a row otherwise well behaved:
  # the conditioning rule decides which masks survive, and both sides must
  # throw away the same ones.
  set.seed(606)
  extremes <- c(Inf, -Inf, 1e308, -1e308, 1e200, 1e12, 1e-300, NA)
  n <- 3L
  cases <- list()
  for (i in seq_along(extremes)) {
    v <- extremes[i]
    mu <- gen_means("random", n, 2L)
    mu[2L, 2L] <- v
    sigma <- gen_cube("well", n, 2L)
    sigma[1L, 1L, 2L] <- v
    sigma_sym <- gen_cube("well", n, 2L)
    sigma_sym[1L, 2L, 2L] <- sigma_sym[2L, 1L, 2L] <- v
    box <- gen_box(c("long_only", "long_short")[i %% 2L + 1L], n)
    lab <- function(r) sprintf("%s extreme %g", r, v)
    cases <- c(cases, list(
      list(routine = "max_mean", args = c(list(mu = mu), box), label = lab("max_mean")),
      list(routine = "min_var", args = c(list(sigma = sigma), box), label = lab("min_var")),
      list(routine = "min_var", args = c(list(sigma = sigma_sym), box),
           label = lab("min_var off-diagonal")),
      list(routine = "min_var_target",
           args = c(list(sigma = sigma_sym, mu = gen_means("random", n, 2L),
                         target = c(v, 0)), box),
           label = lab("min_var_target target")),
      list(routine = "max_utility",
           args = c(list(mu = mu, sigma = sigma_sym, lambda = 2), box),
           label = lab("max_utility")),
      list(routine = "min_rss",
           args = c(list(xx = sigma, xy = array(t(mu), c(n, 1L, 2L))), box),
           label = lab("min_rss"))))
  }
  expect_identical(disagreements(cases), character())
})

test_that("badly conditioned and degenerate rows agree with the reference", {
  # Each row below has one feasible point or means of huge magnitude, so the
  # enumeration's answer is a candidate that sits within 2^-26 of a bound or
  # carries large rounding errors; the answer must still be that candidate.
  rows <- list(
    # total = n * upper: the target mask's candidate, 2e-9 off (0.6, 0.6),
    # has the smaller variance and wins
    list(routine = "min_var_target", args = list(
      sigma = array(c(0.0325711852168536, -0.0104040008229086,
                      -0.0104040008229086, 0.99988811245699), c(2, 2, 1)),
      mu = matrix(c(2421203.97537743, 65470992.2292743), 1),
      target = 40735317.591766, total = 1.2, lower = -0.2, upper = 0.6)),
    # lower = upper with means ~1e7
    list(routine = "max_utility", args = list(
      mu = matrix(c(7839971.98873138, 68735948.7142692), 1),
      sigma = array(c(0.538891696892732, 0.49848514111536, 0.49848514111536,
                      0.461108303107277), c(2, 2, 1)),
      lambda = 3, total = 0.6, lower = 0.3, upper = 0.3)),
    # means ~5e11: the one accepted candidate (mask 7) gives a row, not NA
    list(routine = "max_utility", args = list(
      mu = matrix(482418007860.883, 1, 2),
      sigma = array(c(0.354792523572419, -0.478450403686754,
                      -0.478450403686754, 0.645207476429929), c(2, 2, 1)),
      lambda = 10, total = 1.2, lower = -0.2, upper = 0.6)))
  cases <- lapply(seq_along(rows), function(i) {
    c(rows[[i]], label = sprintf("reproducer %d (%s)", i, rows[[i]]$routine))
  })
  # and two seeded batches: eigenvalues down to 1e-20 with means up to 1e17,
  # and boxes with one feasible point (or a tight one) with means up to 1e12
  set.seed(707)
  problems <- c("min_var", "min_var_target", "max_utility", "min_rss")
  narrow <- c("lower_eq_upper", "total_at_upper", "total_at_lower",
              "tight_upper", "total_zero")
  for (k in seq_len(200L)) {
    n <- 1L + k %% 3L
    p <- problems[(k - 1L) %% 4L + 1L]
    ill <- k <= 120L
    bf <- if (ill) box_families[(k - 1L) %% length(box_families) + 1L]
          else narrow[(k - 1L) %% length(narrow) + 1L]
    box <- gen_box(bf, n)
    sigma <- gen_cube(if (ill) "ill" else "well", n, 2L)
    mu <- gen_means(c("random", "equal", "one_decimal")[k %% 3L + 1L], n, 2L) *
      10^runif(1, 0, if (ill) 17 else 12)
    args <- switch(p,
      min_var = c(list(sigma = sigma), box),
      min_var_target = c(list(sigma = sigma, mu = mu,
                              target = rowMeans(mu) * box$total), box),
      max_utility = c(list(mu = mu, sigma = sigma, lambda = 3), box),
      min_rss = c(list(xx = sigma, xy = array(t(mu), c(n, 1L, 2L))), box))
    cases[[length(cases) + 1L]] <- list(
      routine = p, args = args,
      label = sprintf("%s %s/%s n=%d (case %d)", p, if (ill) "ill" else "well", bf, n, k))
  }
  expect_identical(disagreements(cases), character())
})

test_that("degenerate optima on positive-definite rows agree with the reference", {
  # The means make a chosen point the maximum-utility optimum with some bound
  # multipliers zero or 1e-9 (an asset at a bound that could as well be
  # free). No shortcut can certify such a row, so it takes the full search
  # with every cut on the objective; the chosen point also sets the target.
  set.seed(808)
  lambda <- 25
  degenerate_row <- function(sigma, box) {
    n <- nrow(sigma)
    repeat {
      state <- sample(c("lo", "up", "in"), n, replace = TRUE, prob = c(0.4, 0.3, 0.3))
      w <- ifelse(state == "lo", box$lower, ifelse(state == "up", box$upper, NA))
      k <- sum(is.na(w))
      share <- if (k > 0) (box$total - sum(w, na.rm = TRUE)) / k else NA
      if (k > 0 && share > box$lower && share < box$upper) break
    }
    w[is.na(w)] <- share
    grad <- lambda * as.vector(sigma %*% w)
    m <- ifelse(state == "lo", -abs(rnorm(n)), ifelse(state == "up", abs(rnorm(n)), 0))
    m[runif(n) < 0.4] <- 0
    near <- runif(n) < 0.15
    m[near] <- 1e-9 * ifelse(state[near] == "lo", -1, 1)
    mu <- grad + (rnorm(1) + m) * mean(abs(grad))
    list(mu = mu, target = sum(mu * w))
  }
  cases <- list()
  sizes_boxes <- rbind(expand.grid(n = 3:5, bf = c("long_only", "long_short", "tight_upper"),
                                   scale = 1, stringsAsFactors = FALSE),
                       # where a search that stopped at the first good
                       # candidate would already go wrong
                       data.frame(n = 6:7, bf = "long_short", scale = 1),
                       # means of order 1e-8: the absolute tolerance of the
                       # target test is then wider than the means' spread
                       data.frame(n = 4:5, bf = "long_only", scale = 1e-9))
  for (i in seq_len(nrow(sizes_boxes))) {
    n <- sizes_boxes$n[i]
    bf <- sizes_boxes$bf[i]
    nr <- if (sizes_boxes$scale[i] < 1) 12L else if (n >= 5L) 3L else 6L
    box <- gen_box(bf, n)
    sigma <- sizes_boxes$scale[i] * gen_cube(if (n %% 2L) "well" else "daily", n, nr)
    made <- lapply(seq_len(nr), function(t) degenerate_row(sigma[, , t], box))
    mu <- t(vapply(made, `[[`, numeric(n), "mu"))
    target <- vapply(made, `[[`, 0, "target")
    # with small means, also targets near or above the reachable means,
    # which only the target test's tolerance lets through
    if (sizes_boxes$scale[i] < 1) target <- apply(mu, 1, function(m) sort(m)[n - 1L] / 2)
    label <- function(p) sprintf("%s degenerate n=%d %s scale %g", p, n, bf, sizes_boxes$scale[i])
    cases <- c(cases, list(
      list(routine = "max_utility", label = label("max_utility"),
           args = c(list(mu = mu, sigma = sigma, lambda = lambda), box)),
      list(routine = "min_rss", label = label("min_rss"),
           args = c(list(xx = lambda * sigma, xy = array(t(mu), c(n, 1L, nr))), box)),
      list(routine = "min_var_target", label = label("min_var_target"),
           args = c(list(sigma = sigma, mu = mu, target = target), box))))
  }
  expect_identical(disagreements(cases), character())
})

test_that("boxes not much wider than the tolerance of the box test agree with the reference", {
  # total 1e-6 or 1e-8: every weight is within a few times the absolute
  # tolerance (2^-26) of both bounds, so the enumeration accepts points a
  # little outside the box, and its answer is not the exact optimum
  set.seed(909)
  cases <- list()
  for (n in 3:4) for (size in c(1e-6, 1e-8)) {
    nr <- 8L
    box <- list(total = size, lower = 0, upper = 2.5 * size / n)
    sigma <- gen_cube("well", n, nr)
    mu <- matrix(rnorm(nr * n), nr)
    label <- function(p) sprintf("%s n=%d total=%g", p, n, size)
    cases <- c(cases, list(
      list(routine = "max_mean", label = label("max_mean"), args = c(list(mu = mu), box)),
      list(routine = "min_var", label = label("min_var"), args = c(list(sigma = sigma), box)),
      list(routine = "max_utility", label = label("max_utility"),
           args = c(list(mu = mu, sigma = sigma, lambda = 2), box))))
  }
  expect_identical(disagreements(cases), character())
})

test_that("optima next to a face whose optimum is within the tolerance agree with the reference", {
  # Each optimum has a constraint whose release moves the face's optimum by
  # about 5e-9, less than the tolerance (2^-26): the enumeration accepts that
  # point, whose objective is smaller, and returns it.
  a <- 0.5 + 2.5e-6  # unconstrained, asset 3 would get -5e-9
  near_bound <- array(matrix(c(1, 0, a, 0, 1, a, a, a, 1), 3) * 1e-4, c(3, 3, 1))
  plain <- array(diag(3) * 1e-4, c(3, 3, 1))
  cases <- list(
    list(routine = "min_var", label = "bound release, min_var",
         args = list(sigma = near_bound, total = 1e-3, lower = 0, upper = 1e-3)),
    list(routine = "max_utility", label = "bound release, max_utility",
         args = list(mu = matrix(0, 1, 3), sigma = near_bound, lambda = 3, total = 1e-3,
                     lower = 0, upper = 1e-3)),
    # without the target the mean would be 5e-9 below it
    list(routine = "min_var_target", label = "target release",
         args = list(sigma = plain, mu = matrix(c(1, 1, 1.01), 1),
                     target = 1 + 0.01 / 3 + 5e-9)),
    # the greedy vertex's weight in between is 5e-9 from a bound: pinning it
    # there moves a neighbour 5e-9 past its own bound, for a larger mean
    list(routine = "max_mean", label = "greedy vertex, weight in between near upper",
         args = list(mu = matrix(c(3, 2, 1), 1), total = 2e-3 - 5e-9, upper = 1e-3)),
    list(routine = "max_mean", label = "greedy vertex, weight in between near lower",
         args = list(mu = matrix(c(3, 2, 1), 1), total = 1e-3 + 5e-9, upper = 1e-3)),
    list(routine = "max_utility", label = "greedy vertex, lambda = 0",
         args = list(mu = matrix(c(3, 2, 1), 1), sigma = plain, lambda = 0,
                     total = 2e-3 - 5e-9, upper = 1e-3)))
  expect_identical(disagreements(cases), character())
  # Five highly correlated assets at `lower`: each release alone moves its
  # weight by about 5x the tolerance, but releasing all five together moves
  # each by 0.95x, and the enumeration takes that point.
  tol <- 2^-26
  correlated <- matrix(0, 7, 7)
  correlated[1:5, 1:5] <- 0.04 * (0.999 + 0.001 * diag(5))
  correlated[6:7, 6:7] <- diag(0.04, 2)
  released <- c(rep(-0.95 * tol, 5), rep((1e-3 + 5 * 0.95 * tol) / 2, 2))
  together <- list(mu = matrix(drop(correlated %*% released), 1),
                   sigma = array(correlated, c(7, 7, 1)), lambda = 1, total = 1e-3)
  expect_identical(disagreements(list(list(routine = "max_utility", label = "five releases together",
                                           args = together))), character())
  expect_equal(do.call(roll_max_utility, together)[1, ], released, tolerance = 1e-9)
  # The same with a binding target and three weights free (budget 0.1): the
  # means are sigma w - 5e-4 and the target is their mean at w, so w keeps
  # the budget and the target and has the least variance of all points
  # that do. The enumeration takes it (the reference is slow at 8 assets).
  correlated <- matrix(0, 8, 8)
  correlated[1:5, 1:5] <- 0.04 * (0.999 + 0.001 * diag(5))
  correlated[6:8, 6:8] <- 0.04 * (0.3 + 0.7 * diag(3))
  released <- c(rep(-0.95 * tol, 5), (0.1 + 5 * 0.95 * tol) * c(0.3, 0.3, 0.4))
  means <- matrix(drop(correlated %*% released) - 5e-4, 1)
  expect_equal(roll_min_var(array(correlated, c(8, 8, 1)), means, sum(means * released),
                            total = 0.1)[1, ], released, tolerance = 1e-9)
  # Every weight at a bound, two assets at `upper` with gradients 1e-12
  # apart: freeing both moves them by 5e-9. The objectives differ by far less
  # than rounding (the comparison above calls it a tie), but the weights are
  # the enumeration's.
  vertex <- list(mu = matrix(c(1, 1 - 1e-12, 0), 1), sigma = plain, lambda = 1, upper = 0.5)
  expect_equal(do.call(roll_max_utility, vertex)[1, ],
               as.vector(do.call(ref_max_utility, vertex)), tolerance = 1e-12)
})

test_that("a rival that leaves the target out and pins a weight the first candidate holds inside is found", {
  # At the least-variance point w0 asset 5 sits at `lower`, its gradient a
  # little above the others'; the target asks 0.9 times the tolerance more
  # mean than w0 has. The point that meets the target exactly holds asset 5
  # at 7e-6 and is tried first; w0 misses the target by less than the
  # tolerance, so the enumeration accepts it, and it has less variance.
  # Ruling out free sets that pin asset 5 from the first point's gradient
  # must allow for the mean the target lets go.
  tol <- 2^-26
  sigma <- diag(5) * 1e-4
  sigma[5, 1:4] <- sigma[1:4, 5] <- 0.25e-4 * (1 + 6e-8)
  mu <- c(1, 1.0001, 1.0002, 1.0003, 1.002)
  w0 <- c(0.25, 0.25, 0.25, 0.25, 0)
  args <- list(sigma = array(sigma, c(5, 5, 1)), mu = matrix(mu, 1),
               target = sum(mu * w0) + 0.9 * tol)
  expect_identical(disagreements(list(list(routine = "min_var_target",
                                           label = "target let go, asset 5 pinned",
                                           args = args))), character())
  expect_equal(do.call(roll_min_var, args)[1, ], w0, tolerance = 1e-12)
})

test_that("a row with one feasible point and large means agrees with the reference", {
  # Rounding moves some candidates by more than 1e-9 here; the row is left
  # to the full search, which keeps the same candidate as the reference.
  cases <- list(
    # total = n * lower, so (0.1, 0.1, 0.1, 0.1) is the one feasible point;
    # the candidate of mask 498 lies 9.4e-9 from it (inside 2^-26) with a
    # smaller variance, and the enumeration keeps it
    list(routine = "min_var_target", label = "one feasible point, means ~3e5",
         args = list(
      sigma = array(c(0.79078088629403576, -0.27414107180533021,
                      0.38538054612066258, -0.16585798090730719,
                      -0.27414107180533021, 0.10132129557382669,
                      -0.18525958219847988, 0.095003062933577409,
                      0.38538054612066258, -0.18525958219847988,
                      0.61245943318731566, -0.3891258466387682,
                      -0.16585798090730719, 0.095003062933577409,
                      -0.3891258466387682, 0.25861178173743526), c(4, 4, 1)),
      mu = matrix(c(314633.39925910189, 155951.73227753595, 81363.984593519606,
                    11503.527975436962), 1),
      target = 56345.261564569635, total = 0.4, lower = 0.1, upper = 0.7)))
  expect_identical(disagreements(cases), character())
})

test_that("an active set keeping both bounds of one asset is never solved", {
  skip(paste("deliberate difference from the plain enumeration: its LU can",
             "'solve' such a singular system (rcond 3.45e-16 here) and",
             "accept a meaningless candidate; the package never tries it"))
  cases <- list(
    # mask 11 keeps both bound rows of asset 2: singular in exact arithmetic,
    # but LU with partial pivoting scales by the pivot's reciprocal, the two
    # rows do not cancel exactly, and the condition estimate (3.45e-16) passes
    # 2^-52; its candidate is inside the box, so the row is not NA
    list(routine = "min_rss", label = "identical bound rows that LAPACK solves",
         args = list(
      xx = array(c(0.63807732898925262, 0.12506718847467985, 0.26689578889174903,
                   0.12506718847467985, 1.4494875794089221, 0.34505265298805493,
                   0.26689578889174903, 0.34505265298805493, 1.4536998349515606),
                 c(3, 3, 1)),
      xy = array(c(10808056363.522072, -1471011478.482115, 5783720469.7429266),
                 c(3, 1, 1)),
      total = 1, lower = 0, upper = 0.40333333333333332)))
  expect_identical(disagreements(cases), character())
})

test_that("rows that real data make singular agree with the reference", {
  # Covariances of daily returns as real data make them singular: a cash
  # asset with constant returns (a zero row and column) or returns that
  # barely vary (variance 1e-12 of the others'), a window shorter than or
  # equal to the number of assets, an asset whose returns duplicate
  # another's (equal means too), a factor model without specific risk. The
  # shortcut cannot certify these rows; the restricted search from its
  # start must end on the enumeration's winner, with and without a target.
  set.seed(1818)
  returns <- function(obs, n) {
    x <- matrix(rnorm(obs * n), obs) %*% diag(0.01 * runif(n, 0.5, 2), n)
    sweep(x, 2, rnorm(n, 5e-4, 5e-4), "+")
  }
  make_row <- function(family, n) {
    x <- returns(if (family == "short_window") max(2L, n %/% 2L)
                 else if (family == "equal_window") n else 5L * n, n)
    if (family == "cash_zero") x[, n] <- 1e-4
    if (family == "cash_tiny") x[, n] <- 1e-4 + 1e-8 * rnorm(nrow(x))
    if (family == "duplicated") x[, n] <- x[, 1]
    sigma <- cov(x)
    if (family == "cash_zero") sigma[n, ] <- sigma[, n] <- 0
    mu <- colMeans(x)
    if (family == "factor") {
      b <- matrix(rnorm(n * max(1L, n %/% 3L)), n) * 0.01
      sigma <- tcrossprod(b)
    }
    list(sigma = (sigma + t(sigma)) / 2, mu = mu)
  }
  families <- c("cash_zero", "cash_tiny", "short_window", "equal_window", "duplicated", "factor")
  cases <- list()
  for (family in families) for (n in 3:5) for (long_short in c(FALSE, TRUE)) {
    rows <- lapply(1:2, function(i) make_row(family, n))
    sigma <- array(vapply(rows, `[[`, matrix(0, n, n), "sigma"), c(n, n, 2L))
    mu <- t(vapply(rows, `[[`, numeric(n), "mu"))
    box <- if (long_short) list(total = 1, lower = -0.5, upper = 1)
           else list(total = 1, lower = 0, upper = min(1, 2.5 / n))
    target <- apply(mu, 1, function(m) min(m) + 0.6 * (max(m) - min(m)))
    label <- sprintf("%s n=%d %s", family, n, if (long_short) "long-short" else "capped")
    xy <- array(vapply(1:2, function(i) as.vector(sigma[, , i] %*% rep(1 / n, n)) +
                         1e-5 * rnorm(n), numeric(n)), c(n, 1L, 2L))
    cases <- c(cases, list(
      list(routine = "min_var", args = c(list(sigma = sigma), box), label = paste("min_var", label)),
      list(routine = "min_var_target", args = c(list(sigma = sigma, mu = mu, target = target), box),
           label = paste("min_var_target", label)),
      list(routine = "max_utility", args = c(list(mu = mu, sigma = sigma, lambda = 25), box),
           label = paste("max_utility", label)),
      list(routine = "min_rss", args = c(list(xx = sigma, xy = xy), box),
           label = paste("min_rss", label))))
  }
  expect_identical(disagreements(cases), character())
})
