# The cost of progress reporting. Run from the package root after `make
# install`:
#   R_LIBS=.lib Rscript --vanilla bench/progress.R
# and it prints markdown tables (the ones in bench/RESULTS.md, "Progress").
#
# 1. Calls of 5,000 dates with nobody listening ("off": one native call, as
#    always) and under progressr::with_progress() with a text progress bar
#    ("on"; the bar writes to /dev/null), one and two threads. Off and on
#    alternate; median of the repetitions. Weights identical() between the
#    two are checked. `with_progress() alone`: the same wrapper and handlers
#    around nothing, what any progress costs. `updates`: the bar's updates
#    in the last repetition. The calls:
#    - "short": random positive-definite 14-asset covariances,
#      roll_min_var(): well under a second, so "on" times a few probe blocks
#      and then solves the rest at once, without a bar;
#    - "short, 20 blocks": the same call with the blocks forced to about a
#      twentieth of its time each, the worst case of cutting a short call;
#    - "long": rank-2 10-asset covariances (three-date windows), whose rows
#      take milliseconds: seconds per call, cut into blocks of about half
#      a second, each reported.
# 2. Long calls of cheap rows: 40,000 dates of 14 assets (positive-definite
#    covariances, about ten microseconds a row), roll_max_utility() with
#    means and roll_min_var(), one and two threads, with a plain matrix and
#    with an xts matrix of means. "default": the timing as shipped (a call
#    this short may be judged not worth a bar, and then costs its probe);
#    "bar": the bar forced (no "not worth it"), so every date goes through
#    the blocks, cut and stacked. Off and on alternate within each
#    repetition; `on / off` is the median of the repetitions' ratios of
#    elapsed time, `cpu on / off` the same for the process's CPU time.
# 3. The check itself: a one-date call through roll_max_mean() against the
#    bare .Call of its routine, with progressr loaded and nobody listening.
#
# Settings, from the environment:
#   BENCH_PROGRESS_ROWS   dates per call (default 5000)
#   BENCH_PROGRESS_REPS   repetitions of each of off and on (default 3)
#   BENCH_PROGRESS_CHEAP_ROWS  dates of the long cheap calls (default 40000)
#   BENCH_PROGRESS_CHEAP_REPS  their repetitions (default 9)
#   BENCH_PROGRESS_BEFORE a commit whose R/progress.R and R/blocks.R part 2
#                         also times, as "bar at <commit>" (default none)
#   BENCH_PROGRESS_PARTS  the parts to run, of "1,2,3" (default all; part 1's
#                         "long" case takes minutes)
#   BENCH_SEED            random seed (default 42)

library(plomvex)
suppressPackageStartupMessages(library(progressr))
options(progressr.enable = TRUE)

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}
parts <- as.integer(strsplit(setting("BENCH_PROGRESS_PARTS", "1,2,3"),
                             ",")[[1L]])
cheap_rows <- as.integer(setting("BENCH_PROGRESS_CHEAP_ROWS", "40000"))
cheap_reps <- as.integer(setting("BENCH_PROGRESS_CHEAP_REPS", "9"))
rows <- as.integer(setting("BENCH_PROGRESS_ROWS", "5000"))
reps <- as.integer(setting("BENCH_PROGRESS_REPS", "3"))
set.seed(as.integer(setting("BENCH_SEED", "42")))

stack <- function(n, make) {
  array(vapply(seq_len(rows), function(i) make(n), matrix(0, n, n)),
        c(n, n, rows))
}
positive_definite <- function(n) {
  crossprod(matrix(rnorm(2 * n * n), 2 * n)) / (2 * n)
}
rank_two <- function(n) tcrossprod(matrix(rnorm(n * 2), n))

cases <- list(
  "short" = list(sigma = stack(14, positive_definite), upper = 2.5 / 14,
                 block = NULL),
  "short, 20 blocks" = list(sigma = NULL, upper = 2.5 / 14, block = 20),
  "long" = list(sigma = stack(10, rank_two), upper = 0.25, block = NULL)
)
cases[["short, 20 blocks"]]$sigma <- cases[["short"]]$sigma

state <- get("progress_state", envir = asNamespace("plomvex"))
default_timing <- state$timing
bar <- handler_txtprogressbar(file = file("/dev/null", "w"))

elapsed <- function(expr) {
  start <- proc.time()
  value <- expr
  spent <- proc.time() - start
  # cpu: this process's user and system time, all threads (what a machine
  # shared with other jobs disturbs less than elapsed time)
  list(value = value, seconds = spent[[3L]], cpu = spent[[1L]] + spent[[2L]])
}

table <- NULL
for (threads in if (1L %in% parts) 1:2) {
  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = threads)
  for (name in names(cases)) {
    case <- cases[[name]]
    off <- on <- alone <- numeric(0)
    same <- TRUE
    updates <- 0L
    counter <- make_progression_handler("counter", enable = TRUE, reporter =
      list(update = function(...) updates <<- updates + 1L))
    for (rep in seq_len(reps)) {
      plain <- elapsed(roll_min_var(case$sigma, upper = case$upper))
      off <- c(off, plain$seconds)
      if (!is.null(case$block)) {
        # Blocks of a twentieth of the plain call, however short.
        state$timing <- modifyList(default_timing, list(
          probe = 0, worth = 0, block = plain$seconds / case$block))
      }
      updates <- 0L
      shown <- elapsed(with_progress(
        roll_min_var(case$sigma, upper = case$upper),
        handlers = list(bar, counter)))
      state$timing <- default_timing
      on <- c(on, shown$seconds)
      alone <- c(alone, elapsed(with_progress(
        NULL, handlers = list(bar, counter)))$seconds)
      same <- same && identical(shown$value, plain$value)
    }
    table <- rbind(table, data.frame(
      call = name, threads = threads, dates = rows,
      assets = dim(case$sigma)[1], `off s` = median(off), `on s` = median(on),
      `on / off` = median(on) / median(off),
      `with_progress() alone s` = median(alone), updates = updates,
      identical = same, check.names = FALSE))
    message(sprintf("%s, %d thread(s): off %.3f s, on %.3f s", name, threads,
                    median(off), median(on)))
  }
}
Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")

# Long calls of cheap rows.
cheap <- NULL
if (2L %in% parts) {
  cheap_sigma <- array(vapply(seq_len(cheap_rows),
                              function(i) positive_definite(14),
                              matrix(0, 14, 14)), c(14, 14, cheap_rows))
  cheap_mu <- matrix(rnorm(cheap_rows * 14, 0, 0.01), cheap_rows, 14,
                     dimnames = list(NULL, sprintf("A%02d", 1:14)))
  cheap_xts <- if (requireNamespace("xts", quietly = TRUE)) {
    xts::xts(cheap_mu, order.by = as.Date("1900-01-01") +
               seq_len(cheap_rows))
  }
  cheap_calls <- list(
    "roll_max_utility(mu, sigma)" = function()
      roll_max_utility(cheap_mu, cheap_sigma, lambda = 5, upper = 0.3),
    "roll_max_utility(xts mu, sigma)" = function()
      roll_max_utility(cheap_xts, cheap_sigma, lambda = 5, upper = 0.3),
    "roll_min_var(sigma)" = function()
      roll_min_var(cheap_sigma, upper = 0.3))
  if (is.null(cheap_xts)) cheap_calls[[2L]] <- NULL
  timings <- list(default = default_timing,
                  bar = modifyList(default_timing, list(worth = 0)))
  # The routines again, with the blocks of an earlier commit.
  before <- setting("BENCH_PROGRESS_BEFORE", "")
  old_blocks <- NULL
  if (nzchar(before)) {
    old_blocks <- new.env(parent = asNamespace("plomvex"))
    for (file in c("R/blocks.R", "R/progress.R")) {
      eval(parse(text = system2("git", c("show", paste0(before, ":", file)),
                                stdout = TRUE)), envir = old_blocks)
    }
    for (f in c("roll_max_utility", "roll_min_var")) {
      routine_copy <- get(f, envir = asNamespace("plomvex"))
      environment(routine_copy) <- old_blocks
      assign(f, routine_copy, envir = old_blocks)
    }
    old_blocks$progress_state$timing$worth <- 0
    timings[[paste("bar at", before)]] <- "before"
  }
  for (threads in 1:2) {
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = threads)
    for (name in names(cheap_calls)) {
      for (timing in names(timings)) {
        call <- cheap_calls[[name]]
        blocked <- call
        if (identical(timings[[timing]], "before")) {
          environment(blocked) <- list2env(list(
            roll_max_utility = old_blocks$roll_max_utility,
            roll_min_var = old_blocks$roll_min_var),
            parent = environment(call))
        }
        call() # warm up: the first call of a process maps fresh memory
        off <- on <- off_cpu <- on_cpu <- numeric(0)
        same <- TRUE
        updates <- 0L
        counter <- make_progression_handler("counter", enable = TRUE,
          reporter = list(update = function(...) updates <<- updates + 1L))
        for (rep in seq_len(cheap_reps)) {
          plain <- elapsed(call())
          if (!identical(timings[[timing]], "before")) {
            state$timing <- timings[[timing]]
          }
          updates <- 0L
          shown <- elapsed(with_progress(blocked(),
                                         handlers = list(bar, counter)))
          state$timing <- default_timing
          off <- c(off, plain$seconds)
          on <- c(on, shown$seconds)
          off_cpu <- c(off_cpu, plain$cpu)
          on_cpu <- c(on_cpu, shown$cpu)
          same <- same && identical(shown$value, plain$value)
        }
        cheap <- rbind(cheap, data.frame(
          call = name, timing = timing, threads = threads,
          dates = cheap_rows, `off s` = median(off), `on s` = median(on),
          `on / off` = median(on / off), `best on / best off` =
            min(on) / min(off), `off cpu s` = median(off_cpu),
          `cpu on / off` = median(on_cpu / off_cpu), updates = updates,
          identical = same, check.names = FALSE))
        message(sprintf("%s, %s, %d thread(s): on / off %.3f, cpu %.3f",
                        name, timing, threads, median(on / off),
                        median(on_cpu / off_cpu)))
      }
    }
  }
  Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
}

# The check on a call of one date, progressr loaded, nobody listening.
one <- cases$short$sigma[, , 1, drop = FALSE]
routine <- get("_plomvex_roll_max_mean", envir = asNamespace("plomvex"))
mu_one <- matrix(rnorm(14), 1)
calls <- 20000L
per_call <- function(f) {
  times <- replicate(5, elapsed(for (i in seq_len(calls)) f())$seconds)
  median(times) / calls * 1e6
}
check <- NULL
if (3L %in% parts) {
  bare <- per_call(function() .Call(routine, mu_one, NULL, NULL, 1, 0, 1))
  routine_call <- per_call(function() roll_max_mean(mu_one))
  check <- data.frame(
    call = c(".Call of the routine", "roll_max_mean()"),
    `microseconds per call` = c(bare, routine_call), check.names = FALSE)
}

source("bench/markdown_table.R")  # markdown()

cat(sprintf("Date: %s UTC; %s; %d repetitions, median\n\n",
            format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"),
            R.version.string, reps))
for (part in list(table, cheap, check)) {
  if (!is.null(part)) {
    cat(markdown(part), sep = "\n")
    cat("\n")
  }
}
