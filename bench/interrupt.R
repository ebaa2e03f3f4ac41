# How fast an interrupt stops a call, and what waiting for one costs a
# call. Run from the package root after `make install`:
#   R_LIBS=.lib Rscript --vanilla bench/interrupt.R
# and it prints markdown tables (the ones in bench/RESULTS.md, "Interrupt").
#
# 1. Latency: a background R session (callr) starts a long call (slow rows:
#    rank-2 covariances of 10 assets for roll_min_var(), tied means of 14
#    assets for roll_max_mean(); a minute or more of work), the session here sends
#    SIGINT once it has run a second, and times the answer: the seconds from
#    the signal to the interrupt condition caught in the session (both
#    clocks are the machine's), and the CPU seconds the session spends in
#    the second after it (0 when no thread is still solving). One and two
#    threads; BENCH_INTERRUPT_REPS repetitions, median and largest.
# 2. Overhead: the time of small calls (1 and 100 dates of 4 assets, where
#    the per-call cost shows most) and of a 5,000-date call, as per-call
#    microseconds, the fastest of 15 repetitions of many calls; compare with
#    the same table of the build before the change (BENCH_LIB_BEFORE, a
#    library holding that build).
#
# Settings, from the environment:
#   BENCH_INTERRUPT_REPS   repetitions of each latency cell (default 3)
#   BENCH_LIB_BEFORE       a library with another build to compare (optional)

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}
reps <- as.integer(setting("BENCH_INTERRUPT_REPS", "3"))
lib_before <- setting("BENCH_LIB_BEFORE", "")
library(plomvex)

long_calls <- list(
  # (Rank-2 covariances, used here before, now solve in microseconds.)
  "min_var with target, indefinite, n = 12" = function() {
    set.seed(1)
    n <- 12
    rows <- 20000
    sigma <- array(vapply(seq_len(rows), function(i) {
      a <- matrix(rnorm(n * n), n)
      (a + t(a)) / 2
    }, matrix(0, n, n)), c(n, n, rows))
    mu <- matrix(rnorm(rows * n), rows)
    function() plomvex::roll_min_var(sigma, mu, target = rowMeans(mu), upper = 0.25)
  },
  "max_mean, tied means, n = 14" = function() {
    set.seed(1)
    n <- 14
    rows <- 40000
    mu <- matrix(sample(c(0.01, 0.02, 0.03), rows * n, replace = TRUE), rows)
    function() plomvex::roll_max_mean(mu, upper = 2.5 / n)
  }
)

latency <- function(make_call, threads) {
  session <- callr::r_session$new(callr::r_session_options(
    libpath = .libPaths(),
    env = c(RCPP_PARALLEL_NUM_THREADS = as.character(threads))))
  on.exit(session$kill())
  started <- tempfile()
  session$call(function(make_call, started) {
    run <- make_call()
    writeLines("started", started)
    tryCatch({
      run()
      list(caught = "finished", at = Sys.time())
    }, interrupt = function(condition) {
      list(caught = class(condition)[1], at = Sys.time())
    })
  }, list(make_call = make_call, started = started))
  while (!file.exists(started)) Sys.sleep(0.02)
  Sys.sleep(1)
  sent <- Sys.time()
  session$interrupt()
  session$poll_process(120000)
  answer <- session$read()$result
  stat <- file.path("/proc", session$get_pid(), "stat")
  cpu <- function() {
    sum(as.numeric(strsplit(sub("^.*\\) ", "", readLines(stat)), " ")[[1]][12:13])) / 100
  }
  before <- cpu()
  Sys.sleep(1)
  list(caught = answer$caught,
       seconds = as.numeric(difftime(answer$at, sent, units = "secs")),
       cpu_after = cpu() - before)
}

table <- NULL
for (name in names(long_calls)) {
  for (threads in 1:2) {
    runs <- lapply(seq_len(reps), function(i) latency(long_calls[[name]], threads))
    seconds <- vapply(runs, `[[`, 0, "seconds")
    table <- rbind(table, data.frame(
      call = name, threads = threads,
      caught = paste(unique(vapply(runs, `[[`, "", "caught")), collapse = ","),
      `median s` = median(seconds), `max s` = max(seconds),
      `CPU s in the next second, max` = max(vapply(runs, `[[`, 0, "cpu_after")),
      check.names = FALSE))
    message(sprintf("%s, %d thread(s): %s", name, threads,
                    paste(format(seconds, digits = 3), collapse = " ")))
  }
}

# Per-call times, in a child process for each library.
overhead <- function(lib) {
  callr::r(function() {
    library(plomvex)
    set.seed(2)
    n <- 4
    make <- function(rows) {
      list(mu = matrix(rnorm(rows * n, 0, 1e-3), rows),
           sigma = array(diag(n) * 1e-4 + 2e-5, c(n, n, rows)))
    }
    time_call <- function(data, calls) {
      times <- replicate(15, {
        start <- proc.time()[[3L]]
        for (i in seq_len(calls)) {
          roll_max_utility(data$mu, data$sigma, lambda = 25)
        }
        proc.time()[[3L]] - start
      })
      min(times) / calls * 1e6
    }
    out <- NULL
    for (threads in c(1, 2, 1, 2)) {
      Sys.setenv(RCPP_PARALLEL_NUM_THREADS = threads)
      out <- rbind(out, data.frame(
        threads = threads,
        `1 date` = time_call(make(1), 2000),
        `100 dates` = time_call(make(100), 1000),
        `5,000 dates` = time_call(make(5000), 20), check.names = FALSE))
    }
    out
  }, libpath = c(lib, .libPaths()))
}
costs <- cbind(build = "this", overhead(.libPaths()[1]))
if (nzchar(lib_before)) {
  costs <- rbind(costs, cbind(build = "before", overhead(lib_before)))
}

source("bench/markdown_table.R")  # markdown()

cat(sprintf("Date: %s UTC; %s; %d repetitions\n\n",
            format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"),
            R.version.string, reps))
cat(markdown(table), sep = "\n")
cat("\nMicroseconds per roll_max_utility() call, 4 assets, the fastest of 15",
    "repetitions (steal from other\nprocesses only adds); each thread count",
    "twice, in turn:\n\n")
cat(markdown(costs), sep = "\n")
