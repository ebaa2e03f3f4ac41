# Time of the rolling moments against the time of the solve they feed.
# Prints a table and writes it as the section "Rolling moments against the
# solve" of bench/RESULTS.md (replacing that section, or appending it).
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript --vanilla bench/moments.R
# `make bench` keeps this section (it lies below the marker line that bench.R keeps).
#
# 5,000 dates of 14 assets (daily returns from a three-factor model), windows
# of 250 dates, one RcppParallel thread (data.table's rolling sums run on the
# threads data.table chooses; the header gives their number). Each step is
# timed MOMENTS_REPS times (default 9), the steps taking turns so that a slow
# spell of the machine falls on all of them; the table gives the medians of
# the elapsed and of the CPU time (user + system) and their ratios to the
# minimum-variance solve of the same dates. With git at hand, the window sums
# of the commit MOMENTS_BEFORE (default 3e68059, running sums restarted every
# window in R) are timed the same way.
suppressMessages(library(plomvex))
RcppParallel::setThreadOptions(numThreads = 1L)

reps <- as.integer(Sys.getenv("MOMENTS_REPS", "9"))
before <- Sys.getenv("MOMENTS_BEFORE", "3e68059")
results_file <- Sys.getenv("MOMENTS_RESULTS", "bench/RESULTS.md")
n_dates <- 5000L
n <- 14L
width <- 250L

source("bench/moments_returns.R")
source("bench/results_section.R")
returns <- moments_returns(n_dates, n)
colnames(returns) <- sprintf("A%02d", seq_len(n))

moments <- roll_moments(returns, width)
steps <- list(
  "roll_min_var(sigma)" = function() roll_min_var(moments$sigma),
  "roll_moments(x, 250)" = function() roll_moments(returns, width),
  "roll_crossprod(x[, -1], x[, 1], 250)" =
    function() roll_crossprod(returns[, -1], returns[, 1], width)
)

previous <- tryCatch({
  old_source <- suppressWarnings(system2(
    "git", c("show", paste0(before, ":R/moments.R")), stdout = TRUE,
    stderr = FALSE))
  if (!length(old_source) || !is.null(attr(old_source, "status"))) {
    NULL
  } else {
    env <- new.env(parent = asNamespace("plomvex"))
    eval(parse(text = old_source), envir = env)
    env
  }
}, error = function(e) NULL)
if (!is.null(previous)) {
  steps[[sprintf("roll_moments(x, 250) at %s", before)]] <-
    function() previous$roll_moments(returns, width)
  steps[[sprintf("roll_crossprod(...) at %s", before)]] <-
    function() previous$roll_crossprod(returns[, -1], returns[, 1], width)
}

for (step in steps) step()  # warm up: byte compilation, first allocations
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
table <- data.frame(
  step = names(steps),
  median_ms = round(1000 * medians, 1),
  min_ms = round(1000 * apply(seconds, 2L, min), 1),
  ratio_to_solve = round(medians / medians[["roll_min_var(sigma)"]], 3),
  cpu_ms = round(1000 * cpu_medians, 1),
  cpu_ratio = round(cpu_medians / cpu_medians[["roll_min_var(sigma)"]], 3),
  row.names = NULL
)

# The same moments as cov() of each window, on prices near 1e4 with small
# moves: the largest error relative to the window's largest entry.
set.seed(8)
prices <- 1e4 + apply(matrix(rnorm(3000L * 4L, 0, 0.05), 3000L, 4L), 2L,
                      cumsum)
price_moments <- roll_moments(prices, 100L)
worst <- max(vapply(seq(100L, 3000L, by = 7L), function(t) {
  window <- prices[(t - 99L):t, ]
  reference <- cov(window)
  max(abs(price_moments$sigma[, , t] - reference)) / max(abs(reference))
}, 0))

machine <- c(
  sprintf("Date: %s; load average at the start: %s",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                collapse = " ")),
  sprintf(paste("%s; %d logical cores; one RcppParallel thread;",
                "data.table %s on %d thread(s)"), R.version.string,
          parallel::detectCores(), utils::packageVersion("data.table"),
          data.table::getDTthreads()),
  sprintf("%d dates x %d assets, width %d, %d repetitions per step",
          n_dates, n, width, reps)
)
cat(machine, sep = "\n")
cat("\n")
print(table, row.names = FALSE)
cat(sprintf(paste("\nLargest relative error of roll_moments() against cov()",
                  "of each window (prices near 1e4, width 100): %.2g\n"),
            worst))

if (nzchar(results_file) && file.exists(results_file)) {
  title <- "## Rolling moments against the solve"
  md <- c(
    title, "",
    paste("From `bench/moments.R` (this section lies below the marker",
          "line that `make bench` keeps)."),
    "", paste0("- ", machine), "",
    "| step | median ms | fastest ms | median / solve | CPU ms | CPU / solve |",
    "|---|---:|---:|---:|---:|---:|",
    sprintf("| `%s` | %.1f | %.1f | %.3f | %.1f | %.3f |", table$step,
            table$median_ms, table$min_ms, table$ratio_to_solve,
            table$cpu_ms, table$cpu_ratio),
    "",
    sprintf(paste("Largest error of `roll_moments()` relative to the",
                  "largest entry of `cov()` of the same window, prices",
                  "near 1e4 with moves of 0.05, width 100: %.2g."), worst),
    ""
  )
  write_results_section(results_file, title, md)
}
