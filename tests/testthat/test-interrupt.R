# Interrupts: a long call in a background R session, stopped with SIGINT
# (what Ctrl-C sends), must come back within moments with R's interrupt
# condition, leave no thread solving, and leave the session able to solve the
# next call exactly.

# Runs a call of many slow dates (indefinite symmetric matrices of 12 assets
# with a required mean, which take the full search: tens of milliseconds
# each, minutes of work) in a fresh session with `threads`
# RcppParallel threads, interrupts it once it is under way, and returns what
# the session caught, the seconds from the interrupt to the answer, and the
# CPU seconds the session spent in the second after that.
interrupt_long_call <- function(session) {
  started <- tempfile()
  session$call(function(started) {
    library(plomvex)
    set.seed(1)
    n <- 12
    rows <- 20000
    sigma <- array(vapply(seq_len(rows), function(i) {
      a <- matrix(rnorm(n * n), n)
      (a + t(a)) / 2
    }, matrix(0, n, n)), c(n, n, rows))
    mu <- matrix(rnorm(rows * n), rows)
    writeLines("started", started)
    tryCatch({
      roll_min_var(sigma, mu, target = rowMeans(mu), upper = 0.25)
      "finished"
    }, interrupt = function(condition) class(condition))
  }, list(started = started))

  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(started))
  Sys.sleep(1) # well into the dates

  sent <- Sys.time()
  session$interrupt()
  session$poll_process(30000)
  answer <- session$read()
  seconds <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  cpu_after <- session_cpu_seconds(session, 1)
  list(caught = answer$result, error = answer$error, seconds = seconds,
       cpu_after = cpu_after)
}

# CPU seconds (user and system, every thread) the session spends in the
# next `wait` seconds; NA where /proc is not there.
session_cpu_seconds <- function(session, wait) {
  stat <- file.path("/proc", session$get_pid(), "stat")
  if (!file.exists(stat)) {
    return(NA_real_)
  }
  read_cpu <- function() {
    fields <- strsplit(sub("^.*\\) ", "", readLines(stat)), " ")[[1]]
    sum(as.numeric(fields[12:13])) # utime, stime (after pid and comm)
  }
  before <- read_cpu()
  Sys.sleep(wait)
  (read_cpu() - before) / 100 # clock ticks, 100 a second on Linux
}

test_that("an interrupted call stops at once and the next call is exact", {
  skip_if_not_installed("callr")
  skip_on_os("windows") # SIGINT
  returns <- unclass(diff(log(EuStockMarkets)))
  moments <- roll_moments(returns[1:600, ], 250)
  expected <- roll_max_utility(moments$mu, moments$sigma, lambda = 25,
                               upper = 0.6)
  for (threads in 1:2) {
    label <- sprintf("%d thread(s)", threads)
    session <- callr::r_session$new(callr::r_session_options(
      libpath = .libPaths(),
      env = c(RCPP_PARALLEL_NUM_THREADS = as.character(threads))))
    on.exit(session$kill(), add = TRUE)
    run <- interrupt_long_call(session)
    expect_null(run$error, label = label)
    expect_identical(run$caught, c("interrupt", "condition"), label = label)
    # Generous for a loaded machine: bench/ has the real figure.
    expect_lt(run$seconds, 5, label = label)
    if (!is.na(run$cpu_after)) {
      expect_lt(run$cpu_after, 0.3, label = label) # no thread still solving
    }
    again <- session$run(function(mu, sigma) {
      plomvex::roll_max_utility(mu, sigma, lambda = 25, upper = 0.6)
    }, list(mu = moments$mu, sigma = moments$sigma))
    expect_identical(again, expected, label = label)
    session$kill()
  }
})
