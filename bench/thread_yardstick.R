# Two threads against two processes: for each cell, a call of BENCH_THREAD_ROWS
# rows on two threads, against two single-thread processes started at once,
# pinned to CPU 0 and CPU 1, each solving half of the rows (the pair's time is
# the slower one's). The pair is what two CPUs can do for this very work at
# that moment, with no threads at all: on a shared machine whose CPUs run
# dense code at changing speeds, that is a fairer yardstick for the threads
# than a loop of one dependent chain, which those speeds do not touch. The two
# alternate, BENCH_THREAD_REPS times; `threads / processes` is the median
# pair's time over the median two-thread call's (1: the threads lose nothing).
# Sizes from BENCH_N (default 10,14), routines from BENCH_ROUTINES.
#   R_LIBS=.lib Rscript --vanilla bench/thread_yardstick.R
exprs <- parse("bench/bench.R", keep.source = FALSE)
for (e in exprs[-length(exprs)]) eval(e, globalenv())
suppressPackageStartupMessages(library(plomvex))
sizes <- as_sizes(setting("BENCH_N", "10,14"))
rows <- as.integer(setting("BENCH_THREAD_ROWS", "4000"))
reps <- as.integer(setting("BENCH_THREAD_REPS", "7"))
seconds <- as.numeric(setting("BENCH_MIN_SECONDS", "0.3"))
wanted <- strsplit(setting("BENCH_ROUTINES", "min_var,min_var_target,max_utility,min_rss"), ",")[[1]]
stopifnot(nzchar(Sys.which("taskset")))
lib <- dirname(find.package("plomvex"))
set.seed(as.integer(setting("BENCH_SEED", "42")) + 1L)

# Runs in each child: loads its half of the rows, waits for the start time,
# then times `loops` calls on one thread and writes the seconds per call.
child_code <- '
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(plomvex, lib.loc = args[1]))
RcppParallel::setThreadOptions(numThreads = 1)
job <- readRDS(args[2]); f <- getExportedValue("plomvex", job$fun)
invisible(do.call(f, job$args))
while (Sys.time() < job$start) Sys.sleep(0.005)
t0 <- Sys.time(); for (i in seq_len(job$loops)) do.call(f, job$args)
saveRDS(as.numeric(Sys.time() - t0, units = "secs") / job$loops, args[3])
'
child_file <- tempfile(fileext = ".R"); writeLines(child_code, child_file)

pair_seconds <- function(case, loops) {
  halves <- list(seq_len(rows %/% 2), (rows %/% 2 + 1L):rows)
  start <- Sys.time() + 1.5  # after both children have loaded
  out <- character(2)
  for (k in 1:2) {
    job <- list(fun = case$fun, args = slice_args(case$args, halves[[k]]), loops = loops, start = start)
    job_file <- tempfile(fileext = ".rds"); saveRDS(job, job_file)
    out[k] <- tempfile(fileext = ".rds")
    system2("taskset", c("-c", k - 1L, file.path(R.home("bin"), "Rscript"), "--vanilla",
                         child_file, shQuote(lib), job_file, out[k]), wait = FALSE)
  }
  deadline <- Sys.time() + 120
  while (!all(file.exists(out)) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(0.1)
  max(vapply(out, readRDS, 0))
}

table <- NULL
for (n in sizes) {
  p <- random_problem(n, rows)
  cases <- pd_cases(p, n, rows)[wanted]
  for (name in names(cases)) {
    case <- cases[[name]]
    f <- routine(case$fun)
    call <- function() do.call(f, case$args)
    RcppParallel::setThreadOptions(numThreads = 2)
    invisible(call())
    t0 <- now(); invisible(call()); first <- now() - t0
    loops <- loops_for(first, seconds)
    two <- pair <- numeric(reps)
    for (r in seq_len(reps)) {
      RcppParallel::setThreadOptions(numThreads = 2)
      two[r] <- loop_seconds(call, loops)
      pair[r] <- pair_seconds(case, 2L * loops)
    }
    table <- rbind(table, data.frame(
      routine = name, n = n, rows = rows,
      `2 threads ms` = fmt(1000 * median(two)), `2 processes ms` = fmt(1000 * median(pair)),
      `threads / processes` = fmt(median(pair) / median(two), 2), check.names = FALSE))
  }
}
RcppParallel::setThreadOptions(numThreads = 1)
print(table, row.names = FALSE, right = TRUE)
cat(markdown_table(table), sep = "\n")
