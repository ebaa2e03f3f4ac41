# Long fuzzing pass over the four .Call routines (`make fuzz`): random R
# objects of every type and shape, then a few very long vectors. Prints the
# counts; exits non-zero if any call misbehaved.
#
#   Rscript tools/fuzz.R [calls, default 100000] [seed, default 1]
# (run from the package root with the package installed on R_LIBS)

suppressPackageStartupMessages(library(plomvex))
source("tests/testthat/helper-fuzz.R")

args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1L) as.integer(args[1]) else 100000L
seed <- if (length(args) >= 2L) as.integer(args[2]) else 1L

t0 <- Sys.time()
chunk <- 10000L
total <- c(ok = 0L, error = 0L, problem = 0L, good_checks = 0L)
problems <- list()
done <- 0L
while (done < calls) {
  k <- min(chunk, calls - done)
  run <- fuzz_run(k, seed = seed + done)
  total <- total + run$counts
  problems <- c(problems, run$problems)
  done <- done + k
  cat(sprintf("%7d calls: %d ok, %d errors, %d problems (%.0f s)\n", done,
              total[["ok"]], total[["error"]], total[["problem"]],
              as.numeric(difftime(Sys.time(), t0, units = "secs"))))
}

# Very long vectors, where memory allows: each must fail cleanly or give the
# right shape, and the package must still answer correctly afterwards.
# Most of them fail a shape check; the valid ones have one asset, so each
# row costs four or eight small solves.
long <- list(
  list("roll_max_mean", list(numeric(5e7), NULL, NULL, 1, 0, 1)),
  list("roll_max_mean", list(matrix(0.5, 5e5, 1), NULL, NULL, 1, 0, 1)),
  list("roll_max_utility", list(matrix(0.1, 4, 2), seq_len(3e7), 1, 1, 0, 1)),
  list("roll_max_utility", list(matrix(0.1, 3e7, 2), 1:2, 1, 1, 0, 1)),
  list("roll_min_var", list(array(1, c(1, 1, 5e5)), NULL, NULL, 1, 0, 1)),
  list("roll_min_var", list(rep(TRUE, 4e7), matrix(1, 4e7, 1), numeric(4e7 - 1), 1, 0, 1)),
  list("roll_min_var", list(rep(TRUE, 4e7), matrix(1, 4e7, 2), numeric(4e7), 1, 0, 1)),
  list("roll_min_rss", list(numeric(3e7), numeric(3e7 - 1), 1, 0, 1)),
  list("roll_min_rss", list(rnorm(5e5), rnorm(5e5), 1, 0, 1))
)
long_counts <- c(ok = 0L, error = 0L, problem = 0L)
for (case in long) {
  a <- case[[2]]
  names(a) <- switch(case[[1]],
    roll_max_mean = c("mu", "sigma", "target", "total", "lower", "upper"),
    roll_max_utility = c("mu", "sigma", "lambda", "total", "lower", "upper"),
    roll_min_var = c("sigma", "mu", "target", "total", "lower", "upper"),
    roll_min_rss = c("xx", "xy", "total", "lower", "upper"))
  t1 <- Sys.time()
  out <- tryCatch(fuzz_one(case[[1]], a), error = function(e) {
    paste("R could not build or check the call:", conditionMessage(e))
  })
  key <- if (out %in% c("ok", "error")) out else "problem"
  cat(sprintf("long vectors, %s: %s (%.1f s)\n", case[[1]], out,
              as.numeric(difftime(Sys.time(), t1, units = "secs"))))
  long_counts[key] <- long_counts[key] + 1L
  if (key == "problem") problems[[length(problems) + 1L]] <- list(what = out, routine = case[[1]], args = "long vectors")
  rm(a)
  invisible(gc())
}
good_after <- fuzz_good_calls_ok()

cat(sprintf("\nrandom calls: %d (ok %d, clean errors %d, problems %d); good-call checks %d\n",
            calls, total[["ok"]], total[["error"]], total[["problem"]], total[["good_checks"]]))
cat(sprintf("long-vector calls: %d (ok %d, clean errors %d, problems %d); good calls afterwards %s\n",
            length(long), long_counts[["ok"]], long_counts[["error"]], long_counts[["problem"]],
            if (good_after) "right" else "WRONG"))
for (p in problems) {
  cat("problem:", p$routine, p$what, "\n")
  cat(paste(deparse(p$args, nlines = 10L), collapse = "\n"), "\n")
}
quit(status = if (length(problems) || !good_after) 1L else 0L)
