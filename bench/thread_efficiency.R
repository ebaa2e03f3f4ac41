# Only the longer thread comparison of bench/bench.R (its block 1b): one and
# two threads on calls of BENCH_THREAD_ROWS rows, one-thread repetitions
# pinned to each CPU in turn, and the two-thread efficiency against the
# speeds the CPUs showed. Sizes from BENCH_N (default 2,8,14). "2-thread CPU
# per wall" is the process's CPU seconds per wall second during the
# two-thread calls: near 1 when the machine lends the call only one CPU
# (other processes busy), whatever the code could do with two.
# Beside each call, a plain two-thread loop (bench/plain_threads.cpp: pure
# arithmetic handed out as the package hands out rows, in a kept task arena,
# sized to take as long on one thread) is timed the same way; "plain loop
# efficiency" is what the machine lent two threads then, and "efficiency /
# plain loop's" the package's share of it.
#   R_LIBS=.lib Rscript --vanilla bench/thread_efficiency.R
exprs <- parse("bench/bench.R", keep.source = FALSE)
# Every definition of bench.R, not its last statement (the call of main()).
for (e in exprs[-length(exprs)]) eval(e, globalenv())
suppressPackageStartupMessages(library(plomvex))
sizes <- as_sizes(setting("BENCH_N", "2,8,14"))
thread_rows <- as.integer(setting("BENCH_THREAD_ROWS", "4000"))
reps <- as.integer(setting("BENCH_THREAD_REPS", "9"))
min_seconds <- as.numeric(setting("BENCH_MIN_SECONDS", "0.2"))
set.seed(as.integer(setting("BENCH_SEED", "42")) + 1L)
unit <- plain_unit(thread_rows)
long <- NULL
for (n in sizes) {
  p <- random_problem(n, thread_rows)
  cases <- pd_cases(p, n, thread_rows)
  for (name in names(cases)) {
    both <- case_threads(cases[[name]], reps, min_seconds)
    plain <- plain_beside(both$one$seconds, thread_rows, unit, reps, min_seconds)
    long <- rbind(long, data.frame(
      routine = name, n = n, rows = thread_rows,
      `1 thread ms` = fmt(1000 * both$one$seconds / thread_rows),
      `2 threads ms` = fmt(1000 * both$two$seconds / thread_rows),
      `2-thread speedup` = fmt(both$one$seconds / both$two$seconds, 2),
      `2-thread efficiency` = fmt(both$efficiency, 2),
      `2-thread CPU per wall` = fmt(both$two$cpu_per_wall, 2),
      `plain loop efficiency` = fmt(plain$efficiency, 2),
      `efficiency / plain loop's` = fmt(both$efficiency / plain$efficiency, 2),
      `same weights` = identical(both$one$value, both$two$value), check.names = FALSE))
  }
}
print(long, row.names = FALSE, right = TRUE)
cat(markdown_table(long), sep = "\n")
