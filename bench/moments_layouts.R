# Rolling moments laid out date by date, against roll_moments() and the
# solve they feed. Prints a table; writes nothing.
# Run from the package root after `make install` (needs matrixStats, which
# plomvex does not import: Debian r-cran-matrixstats):
#   R_LIBS=.lib Rscript --vanilla bench/moments_layouts.R
#
# The formulation timed here keeps assets and pairs as rows and dates as
# columns, so that the covariances come out in the (n, n, dates) layout of
# roll_moments()$sigma with no transposition: the products of the pairs are
# row gathers of the centred returns, the window sums are prefix and suffix
# sums restarted every `width` dates (matrixStats::rowCumsums() over each
# block of columns), and the n x n slots are a row gather of the pairs. Same
# data, width and timing scheme as bench/moments.R (MOMENTS_REPS turns,
# steps taking turns); memory from bench::mark().
suppressMessages(library(plomvex))
if (!requireNamespace("matrixStats", quietly = TRUE)) {
  stop("bench/moments_layouts.R needs the matrixStats package")
}
RcppParallel::setThreadOptions(numThreads = 1L)

reps <- as.integer(Sys.getenv("MOMENTS_REPS", "21"))
n_dates <- 5000L
n <- 14L
width <- 250L
source("bench/moments_returns.R")
returns <- moments_returns(n_dates, n)

upper_pairs <- get("upper_pairs", asNamespace("plomvex"))

by_date <- function(values, width) {
  n_rows <- nrow(values)
  n <- ncol(values)
  centre <- colMeans(values, na.rm = TRUE)
  centre[!is.finite(centre)] <- 0
  pairs <- upper_pairs(n)
  centred <- t(values) - centre
  terms <- rbind(centred, centred[pairs$i, , drop = FALSE] *
                   centred[pairs$j, , drop = FALSE])
  sums <- matrix(NA_real_, nrow(terms), n_rows)
  suffix <- NULL
  for (b in seq_len((n_rows + width - 1L) %/% width)) {
    dates <- ((b - 1L) * width + 1L):min(b * width, n_rows)
    k <- length(dates)
    prefix <- matrixStats::rowCumsums(terms, cols = dates)
    if (b == 1L) {
      if (k == width) sums[, width] <- prefix[, width]
    } else {
      p <- seq_len(min(k, width - 1L))
      prefix[, p] <- prefix[, p, drop = FALSE] +
        suffix[, width - p, drop = FALSE]
      sums[, dates] <- prefix
    }
    if (k == width) {
      suffix <- matrixStats::rowCumsums(terms, cols = rev(dates)[-width])
    }
  }
  first <- sums[seq_len(n), , drop = FALSE]
  mean <- first / width
  covs <- (sums[-seq_len(n), , drop = FALSE] -
             first[pairs$i, , drop = FALSE] * mean[pairs$j, , drop = FALSE]) /
    (width - 1)
  sigma <- covs[pairs$slot, , drop = FALSE]
  dim(sigma) <- c(n, n, n_rows)
  list(mu = t(mean + centre), sigma = sigma)
}

moments <- roll_moments(returns, width)
check <- by_date(returns, width)
stopifnot(identical(is.na(check$sigma), is.na(moments$sigma)),
          max(abs(check$sigma - moments$sigma), na.rm = TRUE) <
            1e-12 * max(abs(moments$sigma), na.rm = TRUE))

steps <- list(
  "roll_min_var(sigma)" = function() roll_min_var(moments$sigma),
  "roll_moments(x, 250)" = function() roll_moments(returns, width),
  "by date, matrixStats::rowCumsums" = function() by_date(returns, width)
)
for (step in steps) step()
seconds <- matrix(NA_real_, reps, length(steps),
                  dimnames = list(NULL, names(steps)))
cpu <- seconds
for (r in seq_len(reps)) {
  for (name in names(steps)) {
    took <- system.time(steps[[name]]())
    seconds[r, name] <- took[["elapsed"]]
    cpu[r, name] <- took[["user.self"]] + took[["sys.self"]]
  }
}
medians <- apply(seconds, 2L, median)
cpu_medians <- apply(cpu, 2L, median)
allocated <- vapply(steps, function(step) {
  as.numeric(bench::mark(step(), iterations = 3L, check = FALSE,
                         filter_gc = FALSE)$mem_alloc) / 2^20
}, 0)
cat(sprintf("%s; load average at the start: %s; %d repetitions per step\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                  collapse = " "), reps))
print(data.frame(
  step = names(steps),
  median_ms = round(1000 * medians, 1),
  ratio_to_solve = round(medians / medians[["roll_min_var(sigma)"]], 3),
  cpu_ratio = round(cpu_medians / cpu_medians[["roll_min_var(sigma)"]], 3),
  allocated_mb = round(allocated, 1),
  row.names = NULL
), row.names = FALSE)
