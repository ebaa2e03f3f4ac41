# The "degenerate rows" table: per-row time of the four routines on rows that
# real data make singular or non-convex (the families of bench/corpus.R:
# cash, short and equal windows, a duplicated asset, a factor model without
# specific risk, pairwise-complete and random indefinite covariances), next
# to well-conditioned rows (sample covariance of 5n returns) of the same n in
# the same run. One thread, the bench's box (long only, upper = 2.5/n).
#
# Each cell (family, n, routine) first times one row alone. A fast cell
# (under a millisecond a row) is then timed as one call on all its rows (the median of three, each looped
# to 0.1 s); a slow one row by row, each row its own call, until its time
# budget is spent (at least one row), so the slowest rows are known.
# "ms per row" is the mean over the routines (max_mean, min_var, min_var
# with a target, max_utility, min_rss) of each routine's mean per row;
# "x well" divides it by the same figure for well-conditioned rows;
# "median ms": the median over rows of a row's time as above, the mean over
# the routines (a routine timed in one call counts its mean per row);
# "slowest ms": the slowest routine on one row. Both over the rows timed one
# by one (each row the least of three calls); "—" where every routine was fast enough
# to batch.
#
# Run alone: R_LIBS=.lib Rscript bench/degenerate.R  (prints the table);
# bench/bench.R calls it and appends the table to bench/RESULTS.md.
# Settings, from the environment:
#   BENCH_DEGENERATE_N       sizes (default 6,10,12,14)
#   BENCH_DEGENERATE_ROWS    rows per cell (default 40)
#   BENCH_DEGENERATE_BUDGET  seconds per cell beyond its first row (default 2)
#   BENCH_SEED               random seed (default 42)

degenerate_bench <- function(results_file = "") {
  here <- dirname(normalizePath(sub("--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
  corpus_env <- new.env()
  sys.source(file.path(here, "corpus.R"), envir = corpus_env)
  setting <- function(name, default) {
    value <- Sys.getenv(name, "")
    if (identical(value, "")) default else value
  }
  sizes <- as.integer(strsplit(setting("BENCH_DEGENERATE_N", "6,10,12,14"), "[, ]+")[[1]])
  rows <- as.integer(setting("BENCH_DEGENERATE_ROWS", "40"))
  budget <- as.numeric(setting("BENCH_DEGENERATE_BUDGET", "2"))
  seed <- as.integer(setting("BENCH_SEED", "42"))
  suppressPackageStartupMessages(library(plomvex))
  RcppParallel::setThreadOptions(numThreads = 1)
  now <- function() as.numeric(Sys.time())
  slice_args <- function(args, keep) {
    Map(function(value, name) {
      if (length(dim(value)) == 3L) value[, , keep, drop = FALSE]
      else if (is.matrix(value)) value[keep, , drop = FALSE]
      else if (name == "target") value[keep]
      else value
    }, args, names(args))
  }
  # Seconds per row of one cell, and the rows timed one by one.
  time_cell <- function(case) {
    f <- getExportedValue("plomvex", case$fun)
    call <- function(keep) {
      args <- slice_args(case$args, keep)
      t0 <- now(); do.call(f, args); now() - t0
    }
    # A row timed alone: the least of three calls, so that a spell of the
    # machine's other work (steal on a shared VM) does not pass for the
    # row's own cost; `spent` counts all three.
    call_row <- function(keep) {
      times <- vapply(1:3, function(k) call(keep), 0)
      c(least = min(times), spent = sum(times))
    }
    first <- call(1L)
    # Rows of a millisecond or more are timed one by one, so that their
    # median and slowest are known.
    if (first < 1e-3 && first * rows < 0.25 * budget) {
      all_rows <- slice_args(case$args, seq_len(rows))
      once <- function() { t0 <- now(); do.call(f, all_rows); now() - t0 }
      loops <- max(1L, ceiling(0.1 / max(once(), 1e-6)))
      seconds <- median(replicate(3, { t0 <- now(); for (i in seq_len(loops)) do.call(f, all_rows)
                                       (now() - t0) / loops }))
      return(list(per_row = seconds / rows, single = numeric()))
    }
    timed <- call_row(1L)
    single <- timed[["least"]]; spent <- timed[["spent"]]
    for (row in seq_len(rows)[-1L]) {
      if (spent + 3 * median(single) > budget) break
      timed <- call_row(row)
      single <- c(single, timed[["least"]]); spent <- spent + timed[["spent"]]
    }
    list(per_row = mean(single), single = single)
  }

  set.seed(seed)
  families <- c("well", corpus_env$degenerate_families)
  table <- NULL
  for (n in sizes) {
    box <- corpus_env$degenerate_boxes(n)$capped
    for (family in families) {
      message(sprintf("degenerate rows: n = %d, %s", n, family))
      cases <- corpus_env$degenerate_cases(family, n, rows, box)
      cells <- lapply(cases, time_cell)
      single <- unlist(lapply(cells, `[[`, "single"))
      # Per row, the mean over the routines, over the rows every routine
      # timed one by one reached.
      timed <- min(vapply(cells, function(cell) if (length(cell$single)) length(cell$single) else rows, 0))
      per_row <- rowMeans(vapply(cells, function(cell) {
        if (length(cell$single)) cell$single[seq_len(timed)] else rep(cell$per_row, timed)
      }, numeric(timed)))
      table <- rbind(table, data.frame(
        family = family, n = n,
        rows_timed = min(vapply(cells, function(cell) if (length(cell$single)) length(cell$single) else rows, 0)),
        ms = 1000 * mean(vapply(cells, `[[`, 0, "per_row")),
        median_ms = if (length(single)) 1000 * median(per_row) else NA,
        slowest_ms = if (length(single)) 1000 * max(single) else NA))
    }
  }
  well <- table$ms[table$family == "well"][match(table$n, table$n[table$family == "well"])]
  fmt <- function(x, digits = 3) ifelse(is.na(x), "\u2014", formatC(x, digits = digits, format = "g"))
  shown <- data.frame(family = table$family, n = table$n, `rows timed` = table$rows_timed,
                      `ms per row` = fmt(table$ms), `x well` = fmt(table$ms / well, 3),
                      `median ms` = fmt(table$median_ms), `slowest ms` = fmt(table$slowest_ms),
                      check.names = FALSE)
  shown <- shown[order(match(shown$family, families), shown$n), ]
  title <- sprintf(paste(
    "Degenerate rows, one thread, box long only with upper = min(1, 2.5/n), lambda = 25:",
    "per-row ms of each family (bench/corpus.R), the mean over the four routines (min_var",
    "with and without a target), up to %d rows per routine (fewer once %g s are spent on a",
    "routine after its first row); `x well`: over the well-conditioned rows of the same n",
    "in the same run; `median ms`: the median over rows of a row's mean over the routines,",
    "`slowest ms`: the slowest routine on one row, both over the rows timed one by one",
    "(each row the least of three calls of its own; \u2014 where every routine was fast enough",
    "to time in one call)."), rows, budget)
  cat(strwrap(title, 100), sep = "\n")
  print(shown, row.names = FALSE, right = TRUE)
  cat("\n")
  if (nzchar(results_file)) {
    md <- c("", "## Degenerate rows", "", strwrap(title, 100), "",
            paste0("| ", paste(names(shown), collapse = " | "), " |"),
            paste0("|---|", paste(rep("---:", ncol(shown) - 1L), collapse = "|"), "|"),
            apply(shown, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
    cat(md, file = results_file, sep = "\n", append = TRUE)
  }
  invisible(shown)
}

# Rscript bench/degenerate.R runs it; sourced, the value is the function.
if (sys.nframe() == 0L) degenerate_bench() else degenerate_bench
