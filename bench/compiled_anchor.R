# The package against compiled loops over the same rows: quadprog's Fortran
# qpgen2 called from C++ for the quadratic problems, a compiled greedy fill
# for the maximum mean (bench/compiled_anchor.cpp, built with
# Rcpp::sourceCpp). Unlike the R loop of bench/bench.R, the anchor pays no R
# overhead per row: it is the speed of a classical solver in a tight loop.
#
# Well-conditioned rows: each covariance is the sample covariance of 5n
# simulated returns with different volatilities; long-only box with
# upper = min(1, 2.5/n), budget 1, lambda = 25 for the utility, the
# regression from X'X = sigma and X'y = mu. Both run in this one process on
# one thread (RcppParallel::setThreadOptions(1), the process pinned to one
# CPU where taskset exists); the repetitions alternate between the package
# and the anchor, and the table gives the median of the per-repetition
# ratios. Each cell also checks that both give the same weights.
#
#   R_LIBS=.lib Rscript --vanilla bench/compiled_anchor.R [results.md]
# (from the package root). With a file argument, the table is appended to it
# as a section of its own. Settings, from the environment:
#   ANCHOR_ROWS         rows per call (default 1000)
#   ANCHOR_N            sizes (default 2:14, e.g. "2,8,14")
#   ANCHOR_REPS         alternating repetitions (default 7)
#   ANCHOR_MIN_SECONDS  shortest timed repetition (default 0.05)
#   ANCHOR_SEED         random seed (default 7)
#   ANCHOR_PROBLEMS     problems to time, e.g. "max mean,min var" (default all)
#   ANCHOR_KIND         "independent" (default) or "rolling": the moments of a
#                       60-day window rolled over one simulated return series,
#                       so that neighbouring rows are alike, as in real use

anchor_setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}

anchor_sizes <- function(x) {
  if (grepl(":", x)) {
    ends <- as.integer(strsplit(x, ":")[[1]])
    return(seq(ends[1], ends[2]))
  }
  as.integer(strsplit(x, "[, ]+")[[1]])
}

# Rows of one size: covariances of 5n returns, means, and a target 70% of the
# way from the lowest to the highest mean the box allows. Rolling rows: the
# covariances and means of a 60-day window moved one day at a time over one
# series of daily returns.
anchor_rows <- function(n, rows, kind = "independent") {
  if (identical(kind, "rolling")) {
    window <- 60L
    returns <- matrix(rnorm((rows + window - 1L) * n, 5e-4, 1e-2), ncol = n) %*%
      diag(runif(n, 0.5, 2), n)
    windows <- lapply(seq_len(rows), function(t) returns[t:(t + window - 1L), , drop = FALSE])
    sigma <- array(vapply(windows, cov, matrix(0, n, n)), c(n, n, rows))
    mu <- do.call(rbind, lapply(windows, colMeans))
  } else {
    sigma <- array(vapply(seq_len(rows), function(i) {
      x <- matrix(rnorm(5 * n * n), 5 * n) %*% diag(runif(n, 0.5, 2), n)
      cov(x) * 1e-4
    }, matrix(0, n, n)), c(n, n, rows))
    mu <- matrix(rnorm(rows * n, 5e-4, 1e-3), rows)
  }
  box <- list(total = 1, lower = 0, upper = min(1, 2.5 / n))
  best <- anchor_greedy(mu, box$total, box$lower, box$upper)
  worst <- anchor_greedy(-mu, box$total, box$lower, box$upper)
  hi <- rowSums(mu * best); lo <- rowSums(mu * worst)
  list(sigma = sigma, mu = mu, box = box, target = lo + 0.7 * (hi - lo))
}

# The five problems: the package's call and the anchor's, on the same rows.
anchor_cases <- function(p, qpgen2, lambda = 25) {
  b <- p$box
  n <- ncol(p$mu)
  xy <- array(t(p$mu), c(n, 1L, nrow(p$mu)))
  qp <- function(d_scale, linear = NULL, target_mu = NULL, target = NULL) {
    function() anchor_qp(qpgen2, p$sigma, linear, target_mu, target, d_scale,
                         b$total, b$lower, b$upper)
  }
  list(
    "max mean" = list(
      package = function() plomvex::roll_max_mean(p$mu, total = b$total, lower = b$lower, upper = b$upper),
      anchor = function() anchor_greedy(p$mu, b$total, b$lower, b$upper), peer = "greedy fill"),
    "min var" = list(
      package = function() plomvex::roll_min_var(p$sigma, total = b$total, lower = b$lower, upper = b$upper),
      anchor = qp(1), peer = "qpgen2"),
    "min var with target" = list(
      package = function() plomvex::roll_min_var(p$sigma, p$mu, p$target, total = b$total,
                                                 lower = b$lower, upper = b$upper),
      anchor = qp(1, NULL, p$mu, p$target), peer = "qpgen2"),
    "max utility" = list(
      package = function() plomvex::roll_max_utility(p$mu, p$sigma, lambda, total = b$total,
                                                     lower = b$lower, upper = b$upper),
      anchor = qp(lambda, p$mu), peer = "qpgen2"),
    "min rss" = list(
      package = function() plomvex::roll_min_rss(p$sigma, xy, total = b$total, lower = b$lower,
                                                 upper = b$upper),
      anchor = qp(1, p$mu), peer = "qpgen2"))
}

anchor_now <- function() as.numeric(Sys.time())

# Seconds per call of f, over `loops` calls in a row.
anchor_loop <- function(f, loops) {
  t0 <- anchor_now()
  for (i in seq_len(loops)) f()
  (anchor_now() - t0) / loops
}

# Alternating repetitions of the package and the anchor: the median of each
# one's seconds and of the ratios, package over anchor.
anchor_time_pair <- function(package, anchor, reps, min_seconds) {
  loops_of <- function(f) {
    t0 <- anchor_now(); f(); first <- anchor_now() - t0
    max(1L, ceiling(min_seconds / max(first, 1e-6)))
  }
  loops_p <- loops_of(package); loops_a <- loops_of(anchor)
  secs <- t(vapply(seq_len(reps), function(r) {
    c(anchor_loop(package, loops_p), anchor_loop(anchor, loops_a))
  }, numeric(2)))
  list(package = median(secs[, 1]), anchor = median(secs[, 2]),
       ratio = median(secs[, 1] / secs[, 2]),
       ratio_range = range(secs[, 1] / secs[, 2]))
}

# The largest absolute weight difference (NaN when the NA patterns differ)
# and the rows whose weights differ by more than 1e-8.
anchor_diff <- function(a, b) {
  # The columns counted before the attributes go (a bare vector has one).
  n_cols <- ncol(as.matrix(b))
  a <- unclass(a); b <- unclass(b); attributes(a) <- NULL; attributes(b) <- NULL
  if (!identical(is.na(a), is.na(b))) return(c(NaN, NaN))
  by_row <- apply(matrix(abs(a - b), ncol = n_cols), 1, max, 0, na.rm = TRUE)
  c(max(by_row, 0), sum(by_row > 1e-8))
}

anchor_main <- function(results_file = "") {
  suppressPackageStartupMessages(library(plomvex))
  rows <- as.integer(anchor_setting("ANCHOR_ROWS", "1000"))
  sizes <- anchor_sizes(anchor_setting("ANCHOR_N", "2:14"))
  reps <- as.integer(anchor_setting("ANCHOR_REPS", "7"))
  min_seconds <- as.numeric(anchor_setting("ANCHOR_MIN_SECONDS", "0.05"))
  seed <- as.integer(anchor_setting("ANCHOR_SEED", "7"))
  problems <- strsplit(anchor_setting("ANCHOR_PROBLEMS", ""), " *, *")[[1]]
  kind <- anchor_setting("ANCHOR_KIND", "independent")
  if (!kind %in% c("independent", "rolling")) {
    stop("ANCHOR_KIND must be \"independent\" or \"rolling\"")
  }
  here <- if (file.exists("bench/compiled_anchor.cpp")) "bench" else dirname(
    normalizePath(sub("--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
  Rcpp::sourceCpp(file.path(here, "compiled_anchor.cpp"), env = globalenv())
  loadNamespace("quadprog")
  qpgen2 <- getNativeSymbolInfo("qpgen2", PACKAGE = "quadprog")$address
  RcppParallel::setThreadOptions(numThreads = 1)
  taskset <- Sys.which("taskset")
  pinned <- nzchar(taskset) && identical(suppressWarnings(system2(
    taskset, c("-p", "-c", "0", Sys.getpid()), stdout = FALSE, stderr = FALSE)), 0L)
  commit <- tryCatch(suppressWarnings(system2("git", c("rev-parse", "--short", "HEAD"),
                                              stdout = TRUE, stderr = FALSE)),
                     error = function(e) "unknown")
  dirty <- length(tryCatch(suppressWarnings(system2(
    "git", c("status", "--porcelain", "--untracked-files=no", "--", ".", ":!bench/RESULTS.md"),
    stdout = TRUE, stderr = FALSE)), error = function(e) character())) > 0

  set.seed(seed)
  out <- NULL
  for (n in sizes) {
    p <- anchor_rows(n, rows, kind)
    cases <- anchor_cases(p, qpgen2)
    if (length(problems)) cases <- cases[names(cases) %in% problems]
    for (name in names(cases)) {
      case <- cases[[name]]
      message(sprintf("compiled anchor: n = %d, %s", n, name))
      diff <- anchor_diff(case$package(), case$anchor())
      timed <- anchor_time_pair(case$package, case$anchor, reps, min_seconds)
      out <- rbind(out, data.frame(problem = name, n = n, peer = case$peer,
                                   package_us = 1e6 * timed$package / rows,
                                   anchor_us = 1e6 * timed$anchor / rows,
                                   ratio = timed$ratio, low = timed$ratio_range[1],
                                   high = timed$ratio_range[2], diff = diff[1],
                                   differing = diff[2]))
    }
  }
  fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "g")
  table <- data.frame(
    problem = out$problem, n = out$n, anchor = out$peer,
    `plomvex us/row` = fmt(out$package_us), `anchor us/row` = fmt(out$anchor_us),
    `ratio plomvex / anchor` = fmt(out$ratio), `ratio range` = paste(fmt(out$low, 2), fmt(out$high, 2), sep = "-"),
    `max weight diff` = formatC(out$diff, digits = 2, format = "e"),
    `rows differing` = out$differing, check.names = FALSE)
  table <- table[order(match(table$problem, unique(table$problem)), table$n), ]
  summary <- do.call(rbind, lapply(split(out, factor(out$problem, unique(out$problem))), function(d)
    data.frame(problem = d$problem[1], `ratio at n = 2-14, lowest` = fmt(min(d$ratio)),
               `median` = fmt(median(d$ratio)), `highest` = fmt(max(d$ratio)),
               `largest weight diff` = formatC(max(d$diff), digits = 2, format = "e"),
               `rows differing` = sum(d$differing),
               check.names = FALSE)))
  rows_described <- if (identical(kind, "rolling")) {
    "rolling rows per cell (covariances and means of a 60-day window moved a day at a time over one return series"
  } else {
    "well-conditioned rows per cell (sample covariance of 5n returns"
  }
  title <- sprintf(paste(
    "The package against compiled loops over the same %d %s,",
    "long-only box, upper = min(1, 2.5/n)): quadprog's Fortran qpgen2",
    "called from C++ (D copied in per row) and a compiled greedy fill for the maximum mean",
    "(bench/compiled_anchor.cpp). One process, one thread%s; %d repetitions alternating between",
    "the two; `ratio` is the median of the per-repetition ratios (above 1: the package is",
    "slower), `ratio range` their lowest and highest. `max weight diff`: largest absolute",
    "difference of the two answers; `rows differing`: rows where it is above 1e-8. The",
    "package accepts a mean short of the target by up to 2^-26, so its weights may move far",
    "more: where the means lie within about 1e-6 of each other, or where the minimum without",
    "the target falls short of it by less than that (then the package returns that minimum).",
    "Commit %s%s."),
    rows, rows_described, if (pinned) ", pinned to CPU 0" else "", reps, commit,
    if (dirty) " (with uncommitted changes)" else "")
  options(width = 200)
  cat(strwrap(title, 100), sep = "\n"); cat("\n")
  print(table, row.names = FALSE, right = TRUE)
  cat("\n")
  print(summary, row.names = FALSE, right = TRUE)
  if (nzchar(results_file)) {
    md_table <- function(df) c(
      paste0("| ", paste(names(df), collapse = " | "), " |"),
      paste0("|", paste(ifelse(names(df) %in% c("problem", "anchor"), "---", "---:"),
                        collapse = "|"), "|"),
      apply(df, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
    cat(c("", "## Against compiled loops (qpgen2, greedy fill)", "", strwrap(title, 100), "",
          md_table(summary), "", md_table(table), ""),
        sep = "\n", file = results_file, append = TRUE)
    cat(sprintf("Appended to %s\n", results_file))
  }
  invisible(out)
}

if (sys.nframe() == 0L) anchor_main(c(commandArgs(TRUE), "")[1])
