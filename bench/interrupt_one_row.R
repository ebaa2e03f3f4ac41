# An interrupt inside a slow row: a call of 8 rows that each take over a
# second alone (14 assets, one asset duplicated, box [-1, 1]: the search
# cannot prune), interrupted half a second in, in a background session
# (callr), three times on one thread and three on two. Prints the seconds
# one row takes alone and the seconds from the interrupt to the answer; a
# search that only stopped between rows would need up to a row's time.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript --vanilla bench/interrupt_one_row.R
library(callr)
lib <- normalizePath(Sys.getenv("R_LIBS", ".lib"))
results <- list()
for (threads in 1:2) for (repetition in 1:3) {
  session <- r_session$new()
  started <- tempfile()
  session$call(function(started, threads, lib) {
    library(plomvex, lib.loc = lib)
    RcppParallel::setThreadOptions(numThreads = threads)
    set.seed(3)
    n <- 14
    base <- crossprod(matrix(rnorm(60 * (n - 1)), 60))
    duplicated <- rbind(cbind(base, base[, 1]), c(base[1, ], base[1, 1]))
    sigma <- array(duplicated, c(n, n, 8))
    one <- system.time(roll_min_var(sigma[, , 1, drop = FALSE], lower = -1, upper = 1))
    writeLines(format(one[["elapsed"]]), started)
    tryCatch({
      roll_min_var(sigma, lower = -1, upper = 1)
      "finished"
    }, interrupt = function(condition) "interrupted")
  }, list(started = started, threads = threads, lib = lib))
  while (!file.exists(started) || length(readLines(started)) == 0) Sys.sleep(0.01)
  one_row <- as.numeric(readLines(started))
  Sys.sleep(0.5)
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
