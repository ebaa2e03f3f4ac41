# How fast rolling moments can be in R with these tools: the cheapest
# pipelines that give the output of roll_moments() (means T x n, covariances
# n x n x T) with no safeguards at all (no NA handling, no restarts, no check
# for Inf/NaN), and their pieces, each timed against the solve it feeds.
# Prints a table and writes it as the section "Rolling moments: the floor in
# R" of bench/RESULTS.md (replacing that section, or appending it).
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript --vanilla bench/moments_floor.R
# and with instruction counts (below; about 12 minutes more):
#   MOMENTS_FLOOR_COUNT=1 R_LIBS=.lib Rscript --vanilla bench/moments_floor.R
#
# Same data, width and timing scheme as bench/moments.R: 5,000 dates of 14
# assets, windows of 250, roll_min_var() on one RcppParallel thread; every
# step is timed MOMENTS_REPS times (default 21), the steps taking turns so
# that a slow spell of the machine falls on all of them. The pieces:
#  (a) the window sums of the 119 series (14 centred returns, 105 products
#      of the pairs i <= j), already formed, by frollsum() on data.table's
#      default threads and on all logical cores, by RcppRoll::roll_sum() (if
#      installed), and by one running sum in double over all series at once
#      (base cumsum(), the difference of the sums `width` apart);
#  (b) only producing the output: the n x n x T array filled from the 105
#      covariance series, already computed, in several layouts;
#  (c) the products of the pairs, from the centred returns;
#  (d) the whole stripped pipeline, from the returns to both outputs.
# Each is given as a ratio to the solve of the same run: median to median,
# and fastest to fastest (the machine's other work lengthens some turns of
# every step; the fastest turn is the one it spared).
suppressMessages(library(plomvex))
RcppParallel::setThreadOptions(numThreads = 1L)

reps <- as.integer(Sys.getenv("MOMENTS_REPS", "21"))
results_file <- Sys.getenv("MOMENTS_RESULTS", "bench/RESULTS.md")
n_dates <- 5000L
n <- 14L
width <- 250L
source("bench/moments_returns.R")
source("bench/results_section.R")
returns <- moments_returns(n_dates, n)

upper_pairs <- get("upper_pairs", asNamespace("plomvex"))
pairs <- upper_pairs(n)
left <- pairs$i
right <- pairs$j
slot <- pairs$slot
n_pairs <- length(left)
default_threads <- data.table::getDTthreads()
all_threads <- parallel::detectCores()

# The inputs of the pieces, formed once.
centre <- colMeans(returns)
centred_matrix <- returns - rep(centre, each = n_dates)
centred <- lapply(seq_len(n), function(k) centred_matrix[, k])
products <- .mapply(`*`, list(centred[left], centred[right]), NULL)
series <- c(centred, products)
series_matrix <- do.call(cbind, series)
sums <- data.table::frollsum(series, width)
covs <- .mapply(function(second, first_i, first_j) {
  (second - first_i * first_j / width) / (width - 1)
}, list(sums[n + seq_len(n_pairs)], sums[left], sums[right]), NULL)
cov_matrix <- do.call(cbind, covs)   # T x 105
cov_by_date <- t(cov_matrix)         # 105 x T

moments <- roll_moments(returns, width)

# Window sums of the columns of a matrix by one running sum in double over
# the whole matrix read as one vector: the window that ends at row t >= width
# of a column is the difference of the running sums `width` apart, which
# stay inside that column (at t = width the earlier one is the last of the
# previous column). Rows before the window fills are set to NA.
cumsum_windows <- function(m, width) {
  run <- cumsum(m)
  total <- length(run)
  out <- run - c(rep(0, width), run[seq_len(total - width)])
  dim(out) <- dim(m)
  out[seq_len(width - 1L), ] <- NA_real_
  out
}

# (d) The whole pipeline with no safeguards, one series per vector as
# roll_moments() does it.
stripped_lists <- function(x, width) {
  t_rows <- nrow(x)
  m <- ncol(x)
  centre <- colMeans(x)
  centred <- lapply(seq_len(m), function(k) x[, k] - centre[[k]])
  series <- c(centred,
              .mapply(`*`, list(centred[left], centred[right]), NULL))
  sums <- data.table::frollsum(series, width)
  means <- lapply(sums[seq_len(m)], `/`, width)
  covs <- .mapply(function(second, first_i, mean_j) {
    (second - first_i * mean_j) / (width - 1)
  }, list(sums[m + seq_len(n_pairs)], sums[left], means[right]), NULL)
  sigma <- do.call(rbind, covs[slot])
  dim(sigma) <- c(m, m, t_rows)
  mu <- unlist(means, use.names = FALSE) + rep.int(centre, rep.int(t_rows, m))
  dim(mu) <- c(t_rows, m)
  list(mu = mu, sigma = sigma)
}

# (d) The same with whole matrices (dates as rows): the products as two
# column gathers, window sums of every column by `window_sums` (one running
# sum over everything by default), one transposition.
stripped_matrix <- function(x, width, window_sums = cumsum_windows) {
  t_rows <- nrow(x)
  m <- ncol(x)
  centre <- colMeans(x)
  centred <- x - rep(centre, each = t_rows)
  sums <- window_sums(cbind(centred, centred[, left] * centred[, right]), width)
  means <- sums[, seq_len(m)] / width
  covs <- (sums[, m + seq_len(n_pairs)] - sums[, left] * means[, right]) /
    (width - 1)
  sigma <- t(covs)[slot, ]
  dim(sigma) <- c(m, m, t_rows)
  list(mu = means + rep(centre, each = t_rows), sigma = sigma)
}

# (d) frollsum() on the matrix pipeline's series (as a list of columns).
froll_windows <- function(both, width) {
  sums <- data.table::frollsum(
    lapply(seq_len(ncol(both)), function(k) both[, k]), width)
  matrix(unlist(sums, use.names = FALSE), nrow(both))
}
stripped_matrix_froll <- function(x, width) stripped_matrix(x, width, froll_windows)

with_threads <- function(threads, f) {
  function() {
    old <- data.table::setDTthreads(threads)
    on.exit(data.table::setDTthreads(old))
    f()
  }
}

steps <- list(
  "solve: roll_min_var(sigma)" = function() roll_min_var(moments$sigma),
  "roll_moments(x, 250) as it is" = function() roll_moments(returns, width),
  "(a) frollsum, 119 series, default threads" =
    with_threads(default_threads, function() {
      data.table::frollsum(series, width)
    }),
  "(a) frollsum, 119 series, all logical cores" =
    with_threads(all_threads, function() {
      data.table::frollsum(series, width)
    }),
  "(a) cumsum() of the T x 119 matrix, differences" =
    function() cumsum_windows(series_matrix, width),
  "(b) do.call(rbind, covs[slot]), dim<-" = function() {
    sigma <- do.call(rbind, covs[slot])
    dim(sigma) <- c(n, n, n_dates)
    sigma
  },
  "(b) t(C[, slot]) from the T x 105 matrix C" = function() {
    sigma <- t(cov_matrix[, slot])
    dim(sigma) <- c(n, n, n_dates)
    sigma
  },
  "(b) t(C)[slot, ] from the T x 105 matrix C" = function() {
    sigma <- t(cov_matrix)[slot, ]
    dim(sigma) <- c(n, n, n_dates)
    sigma
  },
  "(b) C'[slot, ] from the 105 x T matrix C' (a gather only)" = function() {
    sigma <- cov_by_date[slot, ]
    dim(sigma) <- c(n, n, n_dates)
    sigma
  },
  "(b) array allocated, rows filled from 105 vectors" = function() {
    sigma <- matrix(0, n * n, n_dates)
    for (k in seq_along(slot)) sigma[k, ] <- covs[[slot[[k]]]]
    dim(sigma) <- c(n, n, n_dates)
    sigma
  },
  "(b) allocation only: numeric(n * n * T)" = function() {
    numeric(n * n * n_dates)
  },
  "(c) products as 105 vectors (.mapply)" = function() {
    .mapply(`*`, list(centred[left], centred[right]), NULL)
  },
  "(c) products as a T x 105 matrix (column gathers)" = function() {
    centred_matrix[, left] * centred_matrix[, right]
  },
  "(d) stripped, vectors, frollsum (default threads)" =
    function() stripped_lists(returns, width),
  "(d) stripped, vectors, frollsum (all logical cores)" =
    with_threads(all_threads, function() stripped_lists(returns, width)),
  "(d) stripped, matrices, frollsum (default threads)" =
    function() stripped_matrix_froll(returns, width),
  "(d) stripped, matrices, one cumsum()" =
    function() stripped_matrix(returns, width)
)
if (requireNamespace("RcppRoll", quietly = TRUE)) {
  steps <- append(steps, list(
    "(a) RcppRoll::roll_sum of the T x 119 matrix" = function() {
      RcppRoll::roll_sum(series_matrix, width, fill = NA, align = "right")
    }), after = 5L)
}

# The stripped pipelines give the same moments to rounding.
check <- roll_moments(returns, width)
for (f in list(stripped_lists, stripped_matrix, stripped_matrix_froll)) {
  got <- f(returns, width)
  stopifnot(isTRUE(all.equal(got$sigma, check$sigma, tolerance = 1e-10)),
            isTRUE(all.equal(got$mu, check$mu, tolerance = 1e-10,
                             check.attributes = FALSE)))
}
if (requireNamespace("RcppRoll", quietly = TRUE)) {
  stopifnot(isTRUE(all.equal(
    RcppRoll::roll_sum(series_matrix, width, fill = NA, align = "right"),
    cumsum_windows(series_matrix, width), check.attributes = FALSE)))
}

# Instruction counts, which the load of the machine does not change: with
# MOMENTS_FLOOR_COUNT=1 (and valgrind at hand) the steps named in
# count_steps each run in R processes of their own under callgrind, once and
# then 1 + MOMENTS_FLOOR_CALLS times (default 50); the difference of the two
# totals over the extra calls is one call's instructions, without start-up,
# set-up and first-call costs. They leave out the kernel's work (the pages
# that large vectors take and give back), which the times include. A child
# process gets MOMENTS_FLOOR_STEP (the step's name) and the number of calls.
# roll_moments() is not counted: under valgrind long double has the 53 digits
# of double, so it takes its double sums restarted every window instead.
count_steps <- c(
  "solve: roll_min_var(sigma)",
  "(a) frollsum, 119 series, default threads",
  "(b) do.call(rbind, covs[slot]), dim<-",
  "(c) products as 105 vectors (.mapply)",
  "(d) stripped, vectors, frollsum (default threads)")
child_step <- Sys.getenv("MOMENTS_FLOOR_STEP")
if (nzchar(child_step)) {
  for (k in seq_len(as.integer(Sys.getenv("MOMENTS_FLOOR_N")))) {
    steps[[child_step]]()
  }
  quit(save = "no")
}
instructions <- NULL
if (Sys.getenv("MOMENTS_FLOOR_COUNT") == "1" && nzchar(Sys.which("valgrind"))) {
  calls <- as.integer(Sys.getenv("MOMENTS_FLOOR_CALLS", "50"))
  total <- function(step, n_calls) {
    out <- tempfile(fileext = ".callgrind")
    on.exit(unlink(out))
    system2(
      file.path(R.home("bin"), "R"),
      c("-d", shQuote(paste0("valgrind --tool=callgrind ",
                             "--callgrind-out-file=", out)),
        "--vanilla", "--no-echo", "-f", "bench/moments_floor.R"),
      env = c(paste0("MOMENTS_FLOOR_STEP=", shQuote(step)),
              paste0("MOMENTS_FLOOR_N=", n_calls),
              paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))),
      stdout = FALSE, stderr = FALSE)
    totals <- grep("^totals: ", readLines(out), value = TRUE)
    as.numeric(sub("^totals: ([0-9]+).*", "\\1", totals))
  }
  instructions <- vapply(count_steps, function(step) {
    (total(step, 1L + calls) - total(step, 1L)) / calls
  }, 0)
}

# Elapsed time in seconds, to the microsecond (proc.time() counts whole
# milliseconds).
now <- if (requireNamespace("bench", quietly = TRUE)) {
  function() as.numeric(bench::hires_time())
} else {
  function() as.numeric(Sys.time())
}

for (step in steps) step() # warm up
seconds <- matrix(NA_real_, reps, length(steps),
                  dimnames = list(NULL, names(steps)))
for (r in seq_len(reps)) {
  for (name in names(steps)) {
    start <- now()
    steps[[name]]()
    seconds[r, name] <- now() - start
  }
}
medians <- apply(seconds, 2L, median)
solve <- medians[[1L]]
table <- data.frame(
  step = names(steps),
  median_ms = 1000 * medians,
  min_ms = 1000 * apply(seconds, 2L, min),
  ratio = medians / solve,
  min_ratio = apply(seconds, 2L, min) / min(seconds[, 1L]),
  row.names = NULL
)
if (!is.null(instructions)) {
  table$minstr <- unname(instructions[table$step]) / 1e6
  table$minstr_ratio <- table$minstr / table$minstr[[1L]]
}

machine <- c(
  sprintf("Date: %s; load average at the start: %s",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                collapse = " ")),
  sprintf(paste("%s; %d logical cores; one RcppParallel thread;",
                "data.table %s, default threads %d; RcppRoll %s"),
          R.version.string, all_threads,
          utils::packageVersion("data.table"), default_threads,
          if (requireNamespace("RcppRoll", quietly = TRUE)) {
            as.character(utils::packageVersion("RcppRoll"))
          } else "not installed"),
  sprintf("%d dates x %d assets, width %d, %d repetitions per step",
          n_dates, n, width, reps)
)
cat(machine, sep = "\n")
cat("\n")
options(width = 200)
print(format(table, digits = 3), row.names = FALSE)

if (nzchar(results_file) && file.exists(results_file)) {
  title <- "## Rolling moments: the floor in R"
  md <- c(
    title, "",
    paste("From `bench/moments_floor.R` (this section lies below the",
          "marker line that `make bench` keeps)."),
    "", paste0("- ", machine), "",
    if (is.null(instructions)) {
      c(paste("| step | median ms | fastest ms | median / solve's median |",
              "fastest / solve's fastest |"),
        "|---|---:|---:|---:|---:|",
        sprintf("| %s | %.2f | %.2f | %.3f | %.3f |", table$step,
                table$median_ms, table$min_ms, table$ratio, table$min_ratio))
    } else {
      c(paste("| step | median ms | fastest ms | median / solve's median |",
              "fastest / solve's fastest | million instructions |",
              "instructions / solve's |"),
        "|---|---:|---:|---:|---:|---:|---:|",
        sub("\\| NA \\| NA \\|$", "| | |", sprintf(
          "| %s | %.2f | %.2f | %.3f | %.3f | %.1f | %.3f |", table$step,
          table$median_ms, table$min_ms, table$ratio, table$min_ratio,
          table$minstr, table$minstr_ratio)))
    },
    ""
  )
  write_results_section(results_file, title, md)
}
