# Usage: Rscript bench/agreement.R A.rds B.rds
# Compares the results of two corpus runs row by row: identical NA pattern,
# and weights within 1e-9 relative, except on rows whose optimum is not
# unique, where both builds may return different optimal points (the tie
# rule of ?plomvex). Prints a table of disagreements and a summary line; the
# exit status is 1 if any case disagrees.
#
# A row counts as one with several optima, and its two answers agree, when
#   - both answers are feasible: inside the box, the budget and any target
#     up to the acceptance tolerance of the search (2^-26, plus rounding);
#   - their objectives agree to 1e-9 of the objective's size (the sum of the
#     magnitudes of its terms, which bounds its rounding), and
#   - the objective is flat between them: with d the difference of the two
#     weight vectors and Q the objective's quadratic form, |d'Qd| is at most
#     1e-8 of |d|'|Q||d| (always so for the maximum mean, where Q = 0).
# On a convex row two optimal points have d'Qd = 0 (the objective is
# constant on the segment between them), so this holds there; two points of
# a strictly convex row with equal objectives up to rounding fail the last
# test unless they are equal to the weights' tolerance, so a wrong weight on
# a row with a unique optimum is still reported.
args <- commandArgs(TRUE)
a <- readRDS(args[1]); b <- readRDS(args[2])
# min_var runs twice per label, with and without a target
name <- function(case) paste0(case$fun, if (!is.null(case$args$target)) " with target")
labels <- function(run) vapply(run$cases, function(case) paste(name(case), case$label), "")
if (!identical(labels(a), labels(b))) stop("the two runs hold different corpora")

tol_box <- 2^-26
slice <- function(x, t) if (length(dim(x)) == 3L) x[, , t] else if (is.matrix(x)) x[t, ] else x[t]

# The objective of row t as c(Q, r): c w'Qw - r.w with the factor folded
# into Q; NULL where the routine is unknown.
row_terms <- function(case, t) {
  x <- case$args
  n <- switch(case$fun, roll_max_mean = ncol(x$mu), dim(if (is.null(x$sigma)) x$xx else x$sigma)[1])
  q <- matrix(0, n, n); r <- numeric(n)
  switch(case$fun,
    roll_max_mean = { r <- x$mu[t, ] },
    roll_min_var = { q <- matrix(slice(x$sigma, t), n, n) },
    roll_max_utility = { q <- 0.5 * x$lambda * matrix(slice(x$sigma, t), n, n); r <- x$mu[t, ] },
    roll_min_rss = { q <- matrix(slice(x$xx, t), n, n); r <- 2 * as.vector(slice(x$xy, t)) })
  list(q = q, r = r)
}

feasible <- function(case, t, w) {
  x <- case$args
  total <- if (is.null(x$total)) 1 else x$total
  lower <- if (is.null(x$lower)) 0 else x$lower
  upper <- if (is.null(x$upper)) 1 else x$upper
  size <- max(1, abs(total), abs(lower), abs(upper))
  ok <- all(w >= lower - tol_box - 1e-12 * size) && all(w <= upper + tol_box + 1e-12 * size) &&
    abs(sum(w) - total) <= 1e-9 * size * length(w)
  if (!is.null(x$target)) {
    m <- x$mu[t, ]
    ok <- ok && sum(m * w) >= x$target[t] - tol_box - 1e-12 * sum(abs(m) * abs(w))
  }
  ok
}

# Row t of the two answers: equal weights, or two optimal points of a row
# with several optima (see the top of this file).
row_agrees <- function(case, t, v, w) {
  if (!identical(is.na(v), is.na(w))) return(FALSE)
  if (all(is.na(v))) return(TRUE)
  if (all(abs(v - w) <= 1e-9 * pmax(1, abs(v), abs(w)))) return(TRUE)
  if (!feasible(case, t, v) || !feasible(case, t, w)) return(FALSE)
  terms <- row_terms(case, t)
  f <- function(u) as.numeric(t(u) %*% terms$q %*% u) - sum(terms$r * u)
  size <- function(u) as.numeric(abs(u) %*% abs(terms$q) %*% abs(u)) + sum(abs(terms$r * u))
  d <- v - w
  objectives_agree <- abs(f(v) - f(w)) <= 1e-9 * max(size(v), size(w)) + 1e-300
  flat <- abs(as.numeric(t(d) %*% terms$q %*% d)) <=
    1e-8 * as.numeric(abs(d) %*% abs(terms$q) %*% abs(d))
  objectives_agree && flat
}

# "ties" counts the rows that agree only as optima of a row with several.
compare_case <- function(case, x, y) {
  if (is.character(x) || is.character(y)) return(c(ok = identical(x, y), ties = 0))
  x <- unclass(x); y <- unclass(y)
  if (!identical(dim(x), dim(y))) return(c(ok = FALSE, ties = 0))
  same <- vapply(seq_len(nrow(x)), function(t) {
    v <- x[t, ]; w <- y[t, ]
    if (identical(is.na(v), is.na(w)) &&
        all(abs(v - w) <= 1e-9 * pmax(1, abs(v), abs(w)), na.rm = TRUE)) return(1)
    if (row_agrees(case, t, v, w)) 2 else 0
  }, 0)
  c(ok = all(same > 0), ties = sum(same == 2))
}
compared <- mapply(function(case, r, s) compare_case(case, r$value, s$value),
                   a$cases, a$results, b$results)
ok <- compared["ok", ] == 1
ties <- sum(compared["ties", ])
time_a <- sum(vapply(a$results, `[[`, 0, "time"))
time_b <- sum(vapply(b$results, `[[`, 0, "time"))
for (i in which(!ok)) {
  cat(sprintf("DISAGREE %s\n", labels(a)[i]))
  print(a$results[[i]]$value); print(b$results[[i]]$value)
}
cat(sprintf("%d cases, %d agree (%d rows as different optima of a row with several), %d disagree; time %.2fs vs %.2fs\n",
            length(ok), sum(ok), ties, sum(!ok), time_a, time_b))
if (any(!ok)) quit(status = 1)
