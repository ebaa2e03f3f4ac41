# Usage: Rscript bench/run_corpus.R OUT.rds "2:5" ROWS SEED [all|degenerate]
# Runs the corpus through the plomvex found on R_LIBS and saves the results
# and the time each case took.
args <- commandArgs(TRUE)
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "corpus.R"))
suppressPackageStartupMessages(library(plomvex))
cases <- corpus(eval(parse(text = args[2])), as.integer(args[3]), as.integer(args[4]),
                which = if (length(args) >= 5) args[5] else "all")
results <- lapply(cases, function(case) {
  time <- system.time(value <- tryCatch(do.call(case$fun, case$args),
                                        error = function(e) conditionMessage(e)))[["elapsed"]]
  list(value = value, time = time)
})
saveRDS(list(cases = cases, results = results), args[1])
