# Per-row time of each routine on the non-convex families of bench/corpus.R
# ("pairwise", "indefinite"), both boxes of degenerate_boxes(), each row its
# own call, CPU time of the R process (user, ms; proc.time()'s resolution),
# median and slowest over the rows. One build per run: to compare two,
# alternate runs, e.g.
#   for lib in out/before .lib; do LIBS=$lib Rscript bench/nonconvex_routines.R; done
# Settings, from the environment: LIBS (library of the build), N (default
# 14), ROWS (default 10), ROUTINES (default all four of degenerate_cases()
# but max_mean).
n <- as.integer(Sys.getenv("N", "14"))
rows <- as.integer(Sys.getenv("ROWS", "10"))
routines <- strsplit(Sys.getenv("ROUTINES", "min_var,min_var_target,max_utility,min_rss"), ",")[[1]]
corpus_env <- new.env()
sys.source("bench/corpus.R", envir = corpus_env)
set.seed(42)
cases <- list()
for (family in c("pairwise", "indefinite")) for (bn in c("capped", "long_short")) {
  made <- corpus_env$degenerate_cases(family, n, rows, corpus_env$degenerate_boxes(n)[[bn]])
  for (r in routines) cases[[paste(family, bn, r)]] <- made[[r]]
}
slice <- function(args, keep) Map(function(value, name) {
  if (length(dim(value)) == 3L) value[, , keep, drop = FALSE]
  else if (is.matrix(value)) value[keep, , drop = FALSE]
  else if (name == "target") value[keep] else value
}, args, names(args))
lib <- Sys.getenv("LIBS", ".lib")
suppressPackageStartupMessages(library(plomvex, lib.loc = lib))
RcppParallel::setThreadOptions(numThreads = 1)
out <- NULL
for (name in names(cases)) {
  case <- cases[[name]]
  f <- getExportedValue("plomvex", case$fun)
  t <- vapply(seq_len(rows), function(r) {
    a <- slice(case$args, r)
    t0 <- proc.time()[["user.self"]]
    do.call(f, a)
    proc.time()[["user.self"]] - t0
  }, 0)
  out <- rbind(out, data.frame(case = name, median = 1000 * median(t), slowest = 1000 * max(t)))
}
print(out, row.names = FALSE)
