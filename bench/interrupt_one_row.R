# An interrupt inside a slow row: a call of 8 rows that each take seconds
# alone (12 assets, a covariance of magnitude 1e150, box [-1, 1]: data that
# large go to the full search, since rounding decides which candidates
# pass), interrupted half a second in, in a background session
# (callr), three times on one thread and three on two. Prints the seconds
# one row takes alone and the seconds from the interrupt to the answer; a
# search that only stopped between rows would need up to a row's time.
# Run from the package root after `make install` (INTERRUPT_AFTER=0.03 for an
# interrupt in the first moments):
#   R_LIBS=.lib Rscript --vanilla bench/interrupt_one_row.R
library(callr)
# Seconds from the call's start to the interrupt (INTERRUPT_AFTER; default
# 0.5). Under about 0.1 the interrupt falls in the call's first moments on R's
# thread, which it waits out.
after <- as.numeric(Sys.getenv("INTERRUPT_AFTER", "0.5"))
lib <- normalizePath(Sys.getenv("R_LIBS", ".lib"))
results <- list()
for (threads in 1:2) for (repetition in 1:3) {
  session <- r_session$new()
  started <- tempfile()
  session$call(function(started, threads, lib) {
    library(plomvex, lib.loc = lib)
    RcppParallel::setThreadOptions(numThreads = threads)
    set.seed(3)
    n <- 12
    sigma <- array(crossprod(matrix(rnorm(60 * n), 60)) * 1e150, c(n, n, 8))
    one <- system.time(roll_min_var(sigma[, , 1, drop = FALSE], lower = -1, upper = 1))
    writeLines(format(one[["elapsed"]]), started)
    tryCatch({
      roll_min_var(sigma, lower = -1, upper = 1)
      "finished"
    }, interrupt = function(condition) "interrupted")
  }, list(started = started, threads = threads, lib = lib))
  while (!file.exists(started) || length(readLines(started)) == 0) Sys.sleep(0.01)
  one_row <- as.numeric(readLines(started))
  Sys.sleep(after)
  sent <- Sys.time()
  session$interrupt()
  session$poll_process(30000)
  answer <- session$read()
  results[[length(results) + 1]] <- data.frame(
    threads = threads, `one row alone (s)` = one_row,
    result = format(answer$result),
    `back after (s)` = round(as.numeric(difftime(Sys.time(), sent, units = "secs")), 3),
    check.names = FALSE)
  session$close()
}
print(do.call(rbind, results), row.names = FALSE)
