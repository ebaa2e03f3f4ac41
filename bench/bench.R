# Speed and memory of the four rolling routines. Prints tables and writes them
# to bench/RESULTS.md with a description of the machine. `make bench` builds
# ./.lib and ./.lib-full first and runs this from the package root.
#
# 1. Random positive-definite rows, every routine, n = 2, 4, ..., 14: median
#    per-row time of the package with one and with two threads on the same
#    BENCH_ROWS rows; of the full-enumeration build (./.lib-full, one thread,
#    in a child process, on as many of the same rows as its time budget
#    allows); and of a plain R loop over a peer on the same rows:
#    quadprog::solve.QP for the quadratic problems (the target as an
#    inequality), the sorted greedy fill for the maximum mean. Largest weight
#    differences to the full enumeration and to the peer.
#    Then the same comparison of one and two threads on longer calls
#    (BENCH_THREAD_ROWS rows): a call on 400 small rows lasts well under a
#    millisecond, and waking the second thread costs tens of microseconds of
#    it; on longer calls that cost is spread over more rows.
# 2. Hard rows at n = 10, 12, 14 (indefinite, rank-deficient and rank-2 covariances,
#    tied means): seconds per row, one thread, each row its own call, in a
#    child process.
# 3. Peak memory of one large call per routine, each in a child process:
#    VmHWM from /proc/self/status before and after the call.
# 4. bench/compiled_anchor.R, in a child process: the package against
#    compiled loops (quadprog's qpgen2, a greedy fill) on well-conditioned
#    rows, appended to the results file.
# 5. Degenerate rows (bench/degenerate.R, its settings there): each family of
#    singular and non-convex rows against well-conditioned ones.
#
# Rows whose time would pass BENCH_ROW_LIMIT (predicted from the previous size
# at the growth of the full enumeration, 3^n, or measured on a first row) are
# not run: their cell shows "—" and a note says why.
#
# Settings, from the environment:
#   BENCH_ROWS          rows per problem in block 1 (default 400)
#   BENCH_N             sizes of block 1 (default 2,4,6,8,10,12,14)
#   BENCH_REPS          timed repetitions; the median is reported (default 5)
#   BENCH_MIN_SECONDS   shortest timed repetition: fast calls are looped
#                       until it is reached (default 0.1)
#   BENCH_ROW_LIMIT     seconds one row may take (default 60)
#   BENCH_FULL_BUDGET   seconds for the full enumeration of one cell beyond
#                       its first row (default 5)
#   BENCH_THREAD_ROWS   rows per call of the longer thread comparison
#                       (default 4000; 0 for none)
#   BENCH_THREAD_REPS   repetitions of the longer thread comparison, each
#                       thread count (default 9: on a shared machine a few
#                       repetitions slowed by other guests move a median of
#                       5 by a tenth)
#   BENCH_HARD_N        sizes of block 2 (default 10,12,14)
#   BENCH_HARD_ROWS     rows per hard case (default 5)
#   BENCH_HARD_BUDGET   seconds per hard case beyond its first row (default 30)
#   BENCH_MEM_ROWS      rows of block 3 (default 20000)
#   BENCH_MEM_N         assets of block 3 (default 14)
#   BENCH_MEM_THREADS   threads of block 3 (default 2)
#   BENCH_SEED          random seed (default 42)
#   BENCH_LIB           library of the package (default ./.lib)
#   BENCH_LIB_FULL      library of the full-enumeration build (default ./.lib-full)
#   BENCH_RESULTS       the markdown file (default bench/RESULTS.md; "" for none)

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}
as_sizes <- function(x) as.integer(strsplit(x, "[, ]+")[[1]])
now <- function() as.numeric(Sys.time())
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# ---- one call of a routine on some rows ---------------------------------------

# Rows `rows` of the arguments of a routine: slices of the 3-d arrays, rows of
# the mean matrix, elements of the target; scalars unchanged.
slice_args <- function(args, rows) {
  Map(function(value, name) {
    if (length(dim(value)) == 3L) value[, , rows, drop = FALSE]
    else if (is.matrix(value)) value[rows, , drop = FALSE]
    else if (name == "target") value[rows]
    else value
  }, args, names(args))
}

routine <- function(fun) getExportedValue("plomvex", fun)

# Seconds per call of `f` over `loops` calls in a row.
# CPU seconds of this process so far, every thread counted (those that
# ended too).
cpu_seconds <- function() {
  p <- proc.time()
  p[["user.self"]] + p[["sys.self"]]
}

loop_seconds <- function(f, loops) {
  t0 <- now()
  for (i in seq_len(loops)) f()
  (now() - t0) / loops
}

# The calls in a row that make one timing last `min_seconds`, from the
# seconds of a first call.
loops_for <- function(first, min_seconds) max(1L, ceiling(min_seconds / max(first, 1e-6)))

# Median over `reps` repetitions of the seconds one call of `f` takes; calls
# shorter than `min_seconds` are looped. Returns the seconds and the value.
time_call <- function(f, reps, min_seconds) {
  t0 <- now(); value <- f(); first <- now() - t0
  loops <- loops_for(first, min_seconds)
  seconds <- if (first >= min_seconds && reps == 1L) first else
    vapply(seq_len(reps), function(r) loop_seconds(f, loops), 0)
  list(seconds = median(seconds), value = value)
}

# Pins the calling thread (R's main thread, whose thread id is the process
# id) to `cpus`, a taskset list such as "1" or "0-1". Threads already running
# keep their own CPUs. FALSE where taskset is missing or fails.
pin_main_thread <- function(cpus) {
  taskset <- Sys.which("taskset")
  nzchar(taskset) &&
    identical(suppressWarnings(system2(taskset, c("-p", "-c", cpus, Sys.getpid()),
                                       stdout = FALSE, stderr = FALSE)), 0L)
}

# time_call() for one and for two threads, the repetitions alternating
# between the two, so that a change in the machine's speed during the run
# (other guests of the host, a CPU that slows down) falls on both alike.
# With two CPUs or more, the one-thread repetitions run on CPU 0 and CPU 1 in
# turn and the two-thread ones on every CPU: `one$by_cpu` holds the median
# seconds of one thread on each of the two, from which `efficiency` is the
# two-thread time those speeds allow, 1 / (1/t0 + 1/t1), over the measured
# one (NA where the CPUs could not be pinned).
time_threads <- function(f, reps, min_seconds) {
  timed <- function(threads, loops) {
    RcppParallel::setThreadOptions(numThreads = threads)
    loop_seconds(f, loops)
  }
  cores <- parallel::detectCores()
  every_cpu <- sprintf("0-%d", max(1L, cores - 1L))
  can_pin <- !is.na(cores) && cores >= 2L && pin_main_thread(every_cpu)
  RcppParallel::setThreadOptions(numThreads = 1)
  t0 <- now(); value <- f(); first <- now() - t0
  loops <- loops_for(first, min_seconds)
  one <- two <- two_cpu <- numeric(reps)
  cpu <- (seq_len(reps) - 1L) %% 2L
  for (r in seq_len(reps)) {
    if (can_pin) can_pin <- pin_main_thread(as.character(cpu[r]))
    one[r] <- timed(1, loops)
    if (can_pin) can_pin <- pin_main_thread(every_cpu)
    c0 <- cpu_seconds()
    two[r] <- timed(2, loops)
    two_cpu[r] <- (cpu_seconds() - c0) / loops
  }
  RcppParallel::setThreadOptions(numThreads = 1)
  by_cpu <- if (can_pin && reps >= 2L) c(median(one[cpu == 0L]), median(one[cpu == 1L])) else c(NA, NA)
  list(one = list(seconds = median(one), value = value, by_cpu = by_cpu),
       two = list(seconds = median(two), value = value,
                  cpu_per_wall = median(two_cpu / two)),
       efficiency = (1 / sum(1 / by_cpu)) / median(two))
}

# time_threads() on one case of pd_cases(), with the weights of each thread
# count: `one` and `two`, each with its seconds per call and its value.
case_threads <- function(case, reps, min_seconds) {
  f <- routine(case$fun)
  both <- time_threads(function() do.call(f, case$args), reps, min_seconds)
  RcppParallel::setThreadOptions(numThreads = 2)
  both$two$value <- do.call(f, case$args)
  RcppParallel::setThreadOptions(numThreads = 1)
  both
}

# ---- child processes: the full-enumeration build, hard rows, memory ---------------

# Runs in the child: `job` names the library, the routine, its arguments and a
# time budget. The first row is timed on its own. If it is fast and `batch` is
# set, as many rows as fit the budget are timed as one call; otherwise rows
# are timed one call each until the budget is spent. The result file is
# rewritten after every row, so a child stopped at its time limit still leaves
# what it finished.
child_rows <- function(job) {
  suppressPackageStartupMessages(library(plomvex, lib.loc = job$lib))
  where <- normalizePath(dirname(find.package("plomvex")))
  if (where != normalizePath(job$lib)) stop("plomvex loaded from ", where, ", not ", job$lib)
  RcppParallel::setThreadOptions(numThreads = 1)
  f <- routine(job$fun)
  available <- job$rows
  save <- function(seconds, weights, batch_rows = NA)
    saveRDS(list(seconds = seconds, weights = weights, batch_rows = batch_rows), job$out)
  t0 <- now(); first <- do.call(f, slice_args(job$args, 1L)); t1 <- now() - t0
  save(t1, unclass(first))
  if (job$batch && t1 < 0.05 && available > 1L) {
    k <- min(available, max(1L, floor(job$budget / ((job$reps + 1) * t1))))
    args <- slice_args(job$args, seq_len(k))
    timed <- time_call(function() do.call(f, args), job$reps, job$min_seconds)
    save(timed$seconds / k, unclass(timed$value), k)
    return(invisible())
  }
  seconds <- t1; weights <- unclass(first); spent <- 0
  for (row in seq_len(available)[-1L]) {
    if (spent + median(seconds) > job$budget || t1 > job$limit) break
    t0 <- now(); w <- do.call(f, slice_args(job$args, row)); t <- now() - t0
    seconds <- c(seconds, t); spent <- spent + t
    weights <- rbind(weights, unclass(w))
    save(seconds, weights)
  }
}

# Runs in the child: one large call, VmHWM before and after. The peak is reset
# (clear_refs) after the input is made, so the increase is the call's own.
child_memory <- function(job) {
  suppressPackageStartupMessages(library(plomvex, lib.loc = job$lib))
  RcppParallel::setThreadOptions(numThreads = job$threads)
  set.seed(job$seed)
  p <- random_problem(job$n, job$rows)
  case <- pd_cases(p, job$n, job$rows)[[job$case]]
  input_bytes <- sum(vapply(case$args, function(x) as.numeric(object.size(x)), 0))
  rm(p); invisible(gc()); invisible(gc())
  reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
  before <- c(hwm = status_kb("VmHWM"), rss = status_kb("VmRSS"))
  t0 <- now()
  w <- do.call(routine(case$fun), case$args)
  seconds <- now() - t0
  after <- c(hwm = status_kb("VmHWM"), rss = status_kb("VmRSS"))
  saveRDS(list(input_bytes = input_bytes, output_bytes = as.numeric(object.size(w)),
               before = before, after = after, reset = reset, seconds = seconds,
               na_rows = sum(!complete.cases(unclass(w)))), job$out)
}

this_script <- function() {
  normalizePath(sub("--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
}

# Starts this script as a child on `job`, stopped after `timeout` seconds.
# Returns the child's result (NULL if it left none) and, if it was stopped,
# the seconds it had run.
run_child <- function(job, mode, timeout) {
  job_file <- tempfile(fileext = ".rds"); log_file <- tempfile(fileext = ".log")
  job$out <- tempfile(fileext = ".rds")
  saveRDS(job, job_file)
  t0 <- now()
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c("--vanilla", shQuote(this_script()), mode, shQuote(job_file)),
    stdout = log_file, stderr = log_file, env = paste0("R_LIBS=", shQuote(job$lib)),
    timeout = timeout))
  elapsed <- now() - t0
  result <- list(value = if (file.exists(job$out)) readRDS(job$out),
                 stopped = if (identical(status, 124L)) elapsed else NA)
  if (!identical(status, 0L) && !identical(status, 124L)) {
    cat(readLines(log_file), sep = "\n")
    stop("child process failed with status ", status)
  }
  unlink(c(job_file, log_file, job$out))
  result
}

# The speed of each CPU on its own: one fixed single-thread job (maximum
# mean and minimum variance, 400 rows, n = 8) in a child pinned to the CPU with taskset. On a
# virtual machine the CPUs need not be equal; two threads can then gain at
# most 1 + (time on the fastest CPU) / (time on the other), which the table
# of speeds below is to be read against. NULL without taskset or with one CPU.
cpu_speeds <- function(lib, cpus = 2L) {
  taskset <- Sys.which("taskset")
  cores <- parallel::detectCores()
  if (!nzchar(taskset) || is.na(cores) || cores < 2L) return(NULL)
  code <- paste(
    "suppressPackageStartupMessages(library(plomvex));",
    "RcppParallel::setThreadOptions(numThreads = 1); set.seed(1);",
    "s <- array(replicate(400, cov(matrix(rnorm(480), 60))), c(8, 8, 400));",
    "m <- matrix(rnorm(3200), 400);",
    "f <- function() { roll_max_mean(m, upper = 0.3); roll_min_var(s, upper = 0.3) }; f();",
    "t <- replicate(5, { t0 <- Sys.time(); for (i in 1:20) f(); as.numeric(Sys.time() - t0) / 20 });",
    "cat(median(t))")
  seconds <- vapply(seq_len(min(cpus, cores)) - 1L, function(cpu) {
    out <- suppressWarnings(system2(taskset, c("-c", cpu, file.path(R.home("bin"), "Rscript"),
                                               "--vanilla", "-e", shQuote(code)),
                                    stdout = TRUE, stderr = FALSE,
                                    env = paste0("R_LIBS=", shQuote(lib))))
    as.numeric(tail(c(NA, out), 1))
  }, 0)
  if (anyNA(seconds)) return(NULL)
  list(seconds = seconds, ceiling = sum(min(seconds) / seconds))
}

# One line for the machine's description: the speeds and the ceiling they set.
speeds_line <- function(speeds, when) {
  if (is.null(speeds)) return(sprintf("CPU speeds %s: not measured (needs taskset and two CPUs)", when))
  sprintf(paste("CPU speeds %s: one fixed single-thread job takes %s ms on CPU %s;",
                "two threads can gain at most %.2fx over one thread on the fastest CPU"),
          when, paste(formatC(1000 * speeds$seconds, digits = 3, format = "g"), collapse = " and "),
          paste(seq_along(speeds$seconds) - 1L, collapse = " and "), speeds$ceiling)
}

# ---- problems -----------------------------------------------------------------

# Positive-definite covariances from 60 simulated daily returns with
# different volatilities, and daily means.
random_problem <- function(n, rows) {
  sigma <- vapply(seq_len(rows), function(i) {
    x <- matrix(rnorm(60 * n), 60) %*% diag(runif(n, 0.5, 2), n)
    cov(x) * 1e-4
  }, matrix(0, n, n))
  sigma <- array(sigma, c(n, n, rows))
  mu <- matrix(rnorm(rows * n, 5e-4, 1e-3), rows)
  list(sigma = sigma, mu = mu)
}

box_for <- function(n) list(total = 1, lower = 0, upper = min(1, 2.5 / n))

# The sorted greedy fill: the maximum mean of one row.
greedy_row <- function(m, box) {
  n <- length(m)
  w <- rep(box$lower, n)
  left <- box$total - n * box$lower
  for (i in order(m, decreasing = TRUE)) {
    step <- min(box$upper - box$lower, left)
    w[i] <- w[i] + step
    left <- left - step
  }
  w
}

# A target between the lowest and the highest mean the box allows, 70% of the
# way up: above what the minimum-variance portfolio earns on most rows.
targets_for <- function(mu, box) {
  vapply(seq_len(nrow(mu)), function(t) {
    hi <- sum(mu[t, ] * greedy_row(mu[t, ], box))
    lo <- sum(mu[t, ] * greedy_row(-mu[t, ], box))
    lo + 0.7 * (hi - lo)
  }, 0)
}

lambda <- 25

# The five problems of block 1 on one random problem: the routine's name and
# arguments, and the peer as a function of the same data.
pd_cases <- function(p, n, rows) {
  box <- box_for(n)
  target <- targets_for(p$mu, box)
  list(
    max_mean = list(fun = "roll_max_mean", args = c(list(mu = p$mu), box),
                    peer_name = "greedy", peer = function() greedy_loop(p$mu, box)),
    min_var = list(fun = "roll_min_var", args = c(list(sigma = p$sigma), box),
                   peer_name = "quadprog", peer = function() qp_loop(p$sigma, NULL, box)),
    min_var_target = list(fun = "roll_min_var",
                          args = c(list(sigma = p$sigma, mu = p$mu, target = target), box),
                          peer_name = "quadprog",
                          peer = function() qp_loop(p$sigma, NULL, box, p$mu, target)),
    max_utility = list(fun = "roll_max_utility",
                       args = c(list(mu = p$mu, sigma = p$sigma, lambda = lambda), box),
                       peer_name = "quadprog",
                       peer = function() qp_loop(lambda * p$sigma, p$mu, box)),
    # the regression from X'X = sigma and X'y = mu
    min_rss = list(fun = "roll_min_rss",
                   args = c(list(xx = p$sigma, xy = array(t(p$mu), c(n, 1, rows))), box),
                   peer_name = "quadprog", peer = function() qp_loop(p$sigma, p$mu, box)))
}

greedy_loop <- function(mu, box) {
  t(vapply(seq_len(nrow(mu)), function(t) greedy_row(mu[t, ], box), numeric(ncol(mu))))
}

# quadprog::solve.QP row by row: min 1/2 w'Dw - d'w with the budget as an
# equality, then the target (if any) and the box as inequalities.
qp_loop <- function(D, d, box, mu = NULL, target = NULL) {
  n <- dim(D)[1]
  box_amat <- cbind(1, diag(n), -diag(n))
  box_bvec <- c(box$total, rep(box$lower, n), rep(-box$upper, n))
  zero <- numeric(n)
  t(vapply(seq_len(dim(D)[3]), function(t) {
    if (is.null(mu)) { amat <- box_amat; bvec <- box_bvec }
    else {
      amat <- cbind(1, mu[t, ], box_amat[, -1L])
      bvec <- c(box$total, target[t], box_bvec[-1L])
    }
    quadprog::solve.QP(D[, , t], if (is.null(d)) zero else d[t, ], amat, bvec,
                       meq = 1L)$solution
  }, numeric(n)))
}

# Hard rows: nonconvex and singular quadratic problems, tied means.
hard_cases <- function(n, rows) {
  box <- box_for(n)
  indefinite <- function() {
    s <- crossprod(matrix(rnorm(n * n), n)) / n
    s - diag(mean(diag(s)), n)
  }
  rank_deficient <- function() tcrossprod(matrix(rnorm(n * (n %/% 2)), n))
  # a three-date sample covariance: rank 2
  rank_two <- function() tcrossprod(matrix(rnorm(n * 2), n))
  stack <- function(make) array(vapply(seq_len(rows), function(i) make(), matrix(0, n, n)),
                                c(n, n, rows))
  mu <- matrix(rnorm(rows * n, 0.05, 0.1), rows)
  tied <- matrix(sample(c(0.01, 0.02, 0.03), rows * n, replace = TRUE), rows)
  list(
    "min_var, indefinite" = list(fun = "roll_min_var",
                                 args = c(list(sigma = stack(indefinite)), box)),
    "min_var, rank-deficient B B'" = list(fun = "roll_min_var",
                                          args = c(list(sigma = stack(rank_deficient)), box)),
    "min_var, rank 2" = list(fun = "roll_min_var",
                             args = c(list(sigma = stack(rank_two)), box)),
    "max_mean, tied means" = list(fun = "roll_max_mean", args = c(list(mu = tied), box)),
    "min_var with target, rank-deficient" = list(
      fun = "roll_min_var",
      args = c(list(sigma = stack(rank_deficient), mu = mu, target = targets_for(mu, box)), box)),
    "min_var with target, indefinite" = list(
      fun = "roll_min_var",
      args = c(list(sigma = stack(indefinite), mu = mu, target = targets_for(mu, box)), box)))
}

# ---- formatting ---------------------------------------------------------------

dash <- "\u2014"
fmt <- function(x, digits = 3) {
  ifelse(is.na(x), dash, formatC(x, digits = digits, format = "g"))
}
fmt_diff <- function(x) ifelse(is.na(x), dash, formatC(x, digits = 2, format = "e"))
# Largest weight difference; NaN when the NA patterns differ.
max_diff <- function(a, b) {
  a <- unclass(a); b <- unclass(b); attributes(a) <- NULL; attributes(b) <- NULL
  if (!identical(is.na(a), is.na(b))) return(NaN)
  if (all(is.na(a))) return(0)
  max(abs(a - b), na.rm = TRUE)
}

markdown_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(ifelse(names(df) %in% c("routine", "case", "peer"), "---", "---:"),
                      collapse = "|"), "|"),
    apply(df, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}

# The plain two-thread loop of bench/plain_threads.cpp, the yardstick of the
# two-thread efficiency: compiled once per process; plain_unit() is its
# seconds per item and unit of work on one thread, plain_beside() times it as
# long as a package call of `one_seconds` on one thread over `items` items,
# as time_threads() times the call: its efficiency is what the machine lent
# two threads in those minutes.
plain_loop <- local({
  compiled <- FALSE
  function() {
    if (!compiled) {
      # It includes the package's dispatch from src/.
      old <- Sys.getenv("PKG_CPPFLAGS")
      Sys.setenv(PKG_CPPFLAGS = paste(old, sprintf("-I%s", shQuote(normalizePath("src")))))
      on.exit(Sys.setenv(PKG_CPPFLAGS = old))
      Rcpp::sourceCpp("bench/plain_threads.cpp", env = globalenv())
      compiled <<- TRUE
    }
    get("plain_parallel_loop", envir = globalenv())
  }
})
plain_unit <- function(items) {
  loop <- plain_loop()
  RcppParallel::setThreadOptions(numThreads = 1)
  invisible(loop(items, 1000L))
  loop_seconds(function() loop(items, 1000L), 20L) / (items * 1000)
}
plain_beside <- function(one_seconds, items, unit, reps, min_seconds) {
  loop <- plain_loop()
  work <- max(1L, as.integer(round(one_seconds / (items * unit))))
  time_threads(function() loop(items, work), reps, min_seconds)
}

# ---- the benchmark --------------------------------------------------------------

main <- function() {
  options(width = 200)
  suppressPackageStartupMessages({
    library(plomvex)
    library(quadprog)
  })
  rows <- as.integer(setting("BENCH_ROWS", "400"))
  sizes <- as_sizes(setting("BENCH_N", "2,4,6,8,10,12,14"))
  reps <- as.integer(setting("BENCH_REPS", "5"))
  min_seconds <- as.numeric(setting("BENCH_MIN_SECONDS", "0.1"))
  row_limit <- as.numeric(setting("BENCH_ROW_LIMIT", "60"))
  full_budget <- as.numeric(setting("BENCH_FULL_BUDGET", "5"))
  thread_rows <- as.integer(setting("BENCH_THREAD_ROWS", "4000"))
  thread_reps <- as.integer(setting("BENCH_THREAD_REPS", "9"))
  hard_sizes <- as_sizes(setting("BENCH_HARD_N", "10,12,14"))
  hard_rows <- as.integer(setting("BENCH_HARD_ROWS", "5"))
  hard_budget <- as.numeric(setting("BENCH_HARD_BUDGET", "30"))
  mem_rows <- as.integer(setting("BENCH_MEM_ROWS", "20000"))
  mem_n <- as.integer(setting("BENCH_MEM_N", "14"))
  mem_threads <- as.integer(setting("BENCH_MEM_THREADS", "2"))
  seed <- as.integer(setting("BENCH_SEED", "42"))
  lib <- normalizePath(setting("BENCH_LIB", ".lib"), mustWork = TRUE)
  lib_full <- normalizePath(setting("BENCH_LIB_FULL", ".lib-full"), mustWork = TRUE)
  results_file <- Sys.getenv("BENCH_RESULTS", unset = "bench/RESULTS.md")
  kept_marker <- "<!-- Sections below are kept by bench/bench.R. -->"
  loaded_from <- normalizePath(dirname(find.package("plomvex")))
  child_timeout <- function(budget) ceiling(row_limit + budget + 30)
  started <- now()

  # -- the machine
  cpu <- unique(sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)))
  info <- sessionInfo()
  git <- function(...) tryCatch(suppressWarnings(system2("git", c(...), stdout = TRUE, stderr = FALSE)),
                                error = function(e) character())
  commit <- git("rev-parse", "--short", "HEAD")
  # (this run rewrites bench/RESULTS.md: a change there is not a change of the sources)
  dirty <- length(git("status", "--porcelain", "--untracked-files=no", "--", ".", ":!bench/RESULTS.md")) > 0
  full_log <- file.path(lib_full, "install.log")
  full_flag <- file.exists(full_log) &&
    any(grepl("-DPLOMVEX_FULL_ENUMERATION", readLines(full_log), fixed = TRUE))
  machine <- c(
    sprintf("CPU: %s; %d logical cores (%s physical)", paste(cpu, collapse = ", "),
            parallel::detectCores(), format(parallel::detectCores(logical = FALSE))),
    sprintf("Load average at the start: %s", paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")),
    sprintf("%s; %s", R.version.string, info$running),
    sprintf("BLAS: %s", info$BLAS), sprintf("LAPACK: %s", info$LAPACK),
    sprintf("plomvex %s from %s; full enumeration from %s (compiled with -DPLOMVEX_FULL_ENUMERATION: %s)",
            packageVersion("plomvex"), loaded_from, lib_full, if (full_flag) "yes" else "no"),
    sprintf("quadprog %s, RcppParallel %s", packageVersion("quadprog"), packageVersion("RcppParallel")),
    sprintf("Date: %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
    sprintf("Commit: %s%s", if (length(commit)) commit else "unknown",
            if (dirty) " (with uncommitted changes)" else ""),
    sprintf(paste("Settings: BENCH_ROWS=%d BENCH_N=%s BENCH_REPS=%d BENCH_MIN_SECONDS=%g",
                  "BENCH_ROW_LIMIT=%g BENCH_FULL_BUDGET=%g BENCH_THREAD_ROWS=%d BENCH_THREAD_REPS=%d",
                  "BENCH_HARD_N=%s BENCH_HARD_ROWS=%d",
                  "BENCH_HARD_BUDGET=%g BENCH_MEM_ROWS=%d BENCH_MEM_N=%d BENCH_MEM_THREADS=%d BENCH_SEED=%d"),
            rows, paste(sizes, collapse = ","), reps, min_seconds, row_limit, full_budget,
            thread_rows, thread_reps, paste(hard_sizes, collapse = ","), hard_rows, hard_budget, mem_rows, mem_n,
            mem_threads, seed))
  machine <- c(machine, speeds_line(cpu_speeds(lib), "before the tables of threads"))
  cat(machine, sep = "\n"); cat("\n")
  if (!full_flag)
    cat("Note: the full-enumeration library was not compiled with -DPLOMVEX_FULL_ENUMERATION.\n\n")

  # -- 1. positive-definite rows
  set.seed(seed)
  speed <- NULL; notes <- character()
  predicted_from <- list()   # routine -> c(n, seconds per row) of the full enumeration
  for (n in sizes) {
    p <- random_problem(n, rows)
    cases <- pd_cases(p, n, rows)
    for (name in names(cases)) {
      case <- cases[[name]]
      message(sprintf("n = %d, %s", n, name))
      f <- routine(case$fun)
      both <- case_threads(case, reps, min_seconds)
      one <- both$one
      two <- both$two
      # the slowest row, each row its own call: the call's overhead included
      # (the faster of two calls, so that a pause of R's garbage collector
      # is not taken for a slow row)
      row_seconds <- vapply(seq_len(rows), function(i) {
        args <- slice_args(case$args, i)
        min(replicate(2, { t0 <- now(); do.call(f, args); now() - t0 }))
      }, 0)
      peer <- time_call(case$peer, reps, min_seconds)

      # the full enumeration, unless the previous size says a row takes too long
      full_ms <- NA; full_rows <- NA; full_diff <- NA
      previous <- predicted_from[[name]]
      predicted <- if (!is.null(previous)) previous[2] * 3^(n - previous[1]) else 0
      if (predicted > row_limit) {
        notes <- c(notes, sprintf("%s, n = %d: full enumeration skipped, about %.0f s per row predicted from %.3g s at n = %d.",
                                  name, n, predicted, previous[2], previous[1]))
      } else {
        job <- list(lib = lib_full, fun = case$fun, args = case$args, rows = rows,
                    budget = full_budget, limit = row_limit, batch = TRUE,
                    reps = reps, min_seconds = min_seconds)
        child <- run_child(job, "--child-rows", child_timeout(full_budget))
        got <- child$value
        per_row <- if (!is.null(got)) median(got$seconds)
        if (is.null(got)) {
          notes <- c(notes, sprintf("%s, n = %d: full enumeration stopped after %.0f s before its first row ended.",
                                    name, n, child$stopped))
        } else if (per_row > row_limit) {
          notes <- c(notes, sprintf("%s, n = %d: full enumeration not reported, one row took %.0f s.",
                                    name, n, per_row))
        } else {
          full_rows <- if (!is.na(got$batch_rows)) got$batch_rows else length(got$seconds)
          full_ms <- 1000 * per_row
          full_diff <- max_diff(one$value[seq_len(full_rows), , drop = FALSE], got$weights)
          predicted_from[[name]] <- c(n, per_row)
        }
      }
      speed <- rbind(speed, data.frame(
        routine = name, n = n, rows = rows,
        ms_1_thread = 1000 * one$seconds / rows, ms_2_threads = 1000 * two$seconds / rows,
        speedup_2 = one$seconds / two$seconds, efficiency = both$efficiency,
        slowest_ms = 1000 * max(row_seconds),
        full_ms = full_ms, full_rows = full_rows,
        peer = case$peer_name, peer_ms = 1000 * peer$seconds / rows,
        diff_full = full_diff, diff_peer = max_diff(one$value, peer$value),
        threads_identical = identical(one$value, two$value)))
    }
  }
  speed <- speed[order(match(speed$routine, unique(speed$routine)), speed$n), ]
  speed_table <- data.frame(
    routine = speed$routine, n = speed$n,
    `1 thread ms` = fmt(speed$ms_1_thread), `2 threads ms` = fmt(speed$ms_2_threads),
    `2-thread speedup` = fmt(speed$speedup_2, 2), `2-thread efficiency` = fmt(speed$efficiency, 2),
    `slowest row ms` = fmt(speed$slowest_ms),
    `full enum. ms` = fmt(speed$full_ms), `full rows` = ifelse(is.na(speed$full_rows), dash, speed$full_rows),
    peer = speed$peer, `peer ms` = fmt(speed$peer_ms),
    `max diff full` = fmt_diff(speed$diff_full), `max diff peer` = fmt_diff(speed$diff_peer),
    check.names = FALSE)
  speed_title <- sprintf(paste(
    "Per-row time in ms on %d random positive-definite rows per routine and size: the time of",
    "one call on all rows divided by the rows, median of %d timed calls (those with one and",
    "with two threads alternating; the one-thread calls pinned to CPU 0 and CPU 1 in turn).",
    "`2-thread efficiency`: the two-thread time that the one-thread speeds measured on each",
    "CPU in the same cell allow, 1 / (1/t0 + 1/t1), over the measured one: 1 is every CPU",
    "fully used; on equal CPUs 0.9 is a speedup of 1.8. Long-only box with",
    "upper = min(1, 2.5/n), lambda = %g. `slowest row`: one thread, each row its own call",
    "(the overhead of a call included), the faster of two calls. The full enumeration runs on the first `full rows` of",
    "the same rows, one thread; the peer is an R loop over the same rows, one thread. `max",
    "diff`: largest absolute weight difference to the package with one thread (NaN: NA",
    "patterns differ). Weights from one and two threads identical in every cell: %s."),
    rows, reps, lambda, if (all(speed$threads_identical)) "yes" else "NO")
  cat(strwrap(speed_title, 100), sep = "\n")
  print(speed_table, row.names = FALSE, right = TRUE)
  if (length(notes)) cat(paste("*", notes), sep = "\n")
  cat("\n")

  # -- 1b. one and two threads on longer calls
  long <- NULL
  if (thread_rows > 0L) {
    unit <- plain_unit(thread_rows)
    set.seed(seed + 1L)
    for (n in sizes) {
      p <- random_problem(n, thread_rows)
      cases <- pd_cases(p, n, thread_rows)
      for (name in names(cases)) {
        case <- cases[[name]]
        message(sprintf("longer calls: n = %d, %s", n, name))
        both <- case_threads(case, thread_reps, min_seconds)
        plain <- plain_beside(both$one$seconds, thread_rows, unit, thread_reps, min_seconds)
        long <- rbind(long, data.frame(
          routine = name, n = n, rows = thread_rows,
          call_ms = 1000 * both$one$seconds,
          ms_1_thread = 1000 * both$one$seconds / thread_rows,
          ms_2_threads = 1000 * both$two$seconds / thread_rows,
          speedup_2 = both$one$seconds / both$two$seconds,
          ms_cpu_0 = 1000 * both$one$by_cpu[1] / thread_rows,
          ms_cpu_1 = 1000 * both$one$by_cpu[2] / thread_rows,
          efficiency = both$efficiency,
          plain_efficiency = plain$efficiency,
          threads_identical = identical(both$one$value, both$two$value)))
      }
    }
    long <- long[order(match(long$routine, unique(long$routine)), long$n), ]
  }
  long_table <- if (!is.null(long)) data.frame(
    routine = long$routine, n = long$n, rows = long$rows,
    `one-thread call ms` = fmt(long$call_ms),
    `1 thread ms` = fmt(long$ms_1_thread), `2 threads ms` = fmt(long$ms_2_threads),
    `2-thread speedup` = fmt(long$speedup_2, 2),
    `1 thread ms, CPU 0` = fmt(long$ms_cpu_0), `1 thread ms, CPU 1` = fmt(long$ms_cpu_1),
    `2-thread efficiency` = fmt(long$efficiency, 2),
    `plain loop efficiency` = fmt(long$plain_efficiency, 2),
    `efficiency / plain loop's` = fmt(long$efficiency / long$plain_efficiency, 2),
    `speedup on 400 rows` = fmt(speed$speedup_2[match(paste(long$routine, long$n),
                                                      paste(speed$routine, speed$n))], 2),
    check.names = FALSE)
  long_title <- if (!is.null(long)) sprintf(paste(
    "One and two threads on calls of %d rows: new random rows of the same kind, timed as in",
    "the table above (per-row ms, median of %d calls, one and two threads alternating);",
    "`one-thread call ms` is the time of a whole call; `CPU 0` and `CPU 1`, one thread",
    "pinned to each CPU in turn. `plain loop efficiency`: the same measure, taken just after",
    "the call's, of a plain two-thread loop of pure arithmetic (bench/plain_threads.cpp, handed",
    "out as the package hands out rows, in a kept task arena) that takes as long on one",
    "thread: what the machine lent two threads then. The last column repeats the speedup of",
    "the table above.",
    "Weights from one and two threads identical in every cell: %s."),
    thread_rows, thread_reps, if (all(long$threads_identical)) "yes" else "NO")
  if (!is.null(long)) {
    cat(strwrap(long_title, 100), sep = "\n")
    print(long_table, row.names = FALSE, right = TRUE)
    cat("\n")
  }
  # The speeds of the CPUs drift on a shared host: measured again, the two
  # readings bound the ceiling for the tables of threads.
  speeds_after <- speeds_line(cpu_speeds(lib), "after the tables of threads")
  machine <- c(machine, speeds_after)
  cat(speeds_after, "\n\n")

  # -- 2. hard rows
  hard <- NULL; hard_notes <- character()
  for (n in hard_sizes) {
    cases <- hard_cases(n, hard_rows)
    for (name in names(cases)) {
      message(sprintf("hard rows: n = %d, %s", n, name))
      job <- list(lib = lib, fun = cases[[name]]$fun, args = cases[[name]]$args,
                  rows = hard_rows, budget = hard_budget, limit = row_limit, batch = FALSE)
      child <- run_child(job, "--child-rows", child_timeout(hard_budget))
      got <- child$value
      if (!is.na(child$stopped))
        hard_notes <- c(hard_notes, sprintf("%s, n = %d: stopped at the time limit after %.0f s.",
                                            name, n, child$stopped))
      if (is.null(got)) {
        s <- NA_real_
      } else s <- got$seconds
      hard <- rbind(hard, data.frame(
        case = name, n = n, `rows timed` = if (is.null(got)) 0L else length(s),
        `median s/row` = fmt(median(s)), `max s/row` = fmt(max(s)),
        `NA rows` = if (is.null(got)) dash else sum(!complete.cases(got$weights)),
        check.names = FALSE))
    }
  }
  hard_title <- sprintf(paste(
    "Hard rows, one thread, each row its own call: seconds per row over up to %d rows",
    "(fewer once %g s are spent after the first row). Long-only box, upper = min(1, 2.5/n)."),
    hard_rows, hard_budget)
  cat(strwrap(hard_title, 100), sep = "\n")
  print(hard, row.names = FALSE, right = TRUE)
  if (length(hard_notes)) cat(paste("*", hard_notes), sep = "\n")
  cat("\n")

  # -- 3. peak memory
  memory <- NULL
  for (name in c("max_mean", "min_var", "min_var_target", "max_utility", "min_rss")) {
    message(sprintf("memory: %s", name))
    job <- list(lib = lib, case = name, n = mem_n, rows = mem_rows, threads = mem_threads,
                seed = seed)
    got <- run_child(job, "--child-memory", 3600)$value
    if (is.null(got)) stop("the memory child for ", name, " did not finish")
    increase <- 1024 * (got$after[["hwm"]] - got$before[["hwm"]])
    memory <- rbind(memory, data.frame(
      routine = name, rows = mem_rows, n = mem_n,
      `input MB` = fmt(got$input_bytes / 2^20), `result MB` = fmt(got$output_bytes / 2^20),
      `RSS before MB` = fmt(1024 * got$before[["rss"]] / 2^20),
      `peak increase MB` = fmt(increase / 2^20),
      `increase / input` = fmt(increase / got$input_bytes, 2),
      seconds = fmt(got$seconds), `peak reset` = if (got$reset) "yes" else "no",
      check.names = FALSE))
  }
  memory_title <- sprintf(paste(
    "Peak memory of one call, each routine in its own process, %d thread(s): VmHWM after the",
    "call minus VmHWM before it, the peak having been reset after the input was made",
    "(`peak reset`; where it could not be, the increase is a lower bound)."), mem_threads)
  cat(strwrap(memory_title, 100), sep = "\n")
  print(memory, row.names = FALSE, right = TRUE)
  cat(sprintf("\nTotal time of the benchmark: %.0f s\n", now() - started))

  if (nzchar(results_file)) {
    md <- c("# plomvex benchmarks", "",
            "Written by `make bench` (bench/bench.R); the numbers below are from the run described here.", "",
            "## Machine and run", "", paste("-", machine), "",
            "## Speed on positive-definite rows", "", strwrap(speed_title, 100), "",
            markdown_table(speed_table), "",
            if (length(notes)) c(paste("-", notes), ""),
            if (!is.null(long)) c("## Two threads on longer calls", "", strwrap(long_title, 100), "",
                                  markdown_table(long_table), ""),
            "## Hard rows", "", strwrap(hard_title, 100), "", markdown_table(hard), "",
            if (length(hard_notes)) c(paste("-", hard_notes), ""),
            "## Peak memory", "", strwrap(memory_title, 100), "", markdown_table(memory), "",
            sprintf("Total time of the benchmark: %.0f s.", now() - started))
    # Sections other scripts wrote (bench/progress.R, bench/interrupt.R)
    # follow a marker line and are kept as they are.
    kept <- character()
    if (file.exists(results_file)) {
      old <- readLines(results_file)
      at <- match(kept_marker, old)
      if (!is.na(at)) kept <- c("", old[at:length(old)])
    }
    writeLines(c(md, kept), results_file)
    cat(sprintf("Wrote %s\n", results_file))
  }
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "bench/compiled_anchor.R", shQuote(results_file)), env = paste0("R_LIBS=", shQuote(lib)))
  source(file.path(dirname(this_script()), "degenerate.R"))$value(results_file)
}

mode <- commandArgs(TRUE)[1]
if (identical(mode, "--child-rows")) {
  child_rows(readRDS(commandArgs(TRUE)[2]))
} else if (identical(mode, "--child-memory")) {
  child_memory(readRDS(commandArgs(TRUE)[2]))
} else {
  main()
}
