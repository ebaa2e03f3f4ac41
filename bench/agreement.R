# Usage: Rscript bench/agreement.R A.rds B.rds
# Compares the results of two corpus runs: identical NA pattern and weights
# within 1e-9 relative. Prints a table of disagreements and a summary line;
# the exit status is 1 if any case disagrees.
args <- commandArgs(TRUE)
a <- readRDS(args[1]); b <- readRDS(args[2])
# min_var runs twice per label, with and without a target
name <- function(case) paste0(case$fun, if (!is.null(case$args$target)) " with target")
labels <- function(run) vapply(run$cases, function(case) paste(name(case), case$label), "")
if (!identical(labels(a), labels(b))) stop("the two runs hold different corpora")
agree <- function(x, y) {
  if (is.character(x) || is.character(y)) return(identical(x, y))
  identical(dim(x), dim(y)) && identical(is.na(x), is.na(y)) &&
    all(abs(x - y) <= 1e-9 * pmax(1, abs(x), abs(y)), na.rm = TRUE)
}
ok <- mapply(function(r, s) agree(r$value, s$value), a$results, b$results)
time_a <- sum(vapply(a$results, `[[`, 0, "time"))
time_b <- sum(vapply(b$results, `[[`, 0, "time"))
for (i in which(!ok)) {
  cat(sprintf("DISAGREE %s\n", labels(a)[i]))
  print(a$results[[i]]$value); print(b$results[[i]]$value)
}
cat(sprintf("%d cases, %d agree, %d disagree; time %.2fs vs %.2fs\n",
            length(ok), sum(ok), sum(!ok), time_a, time_b))
if (any(!ok)) quit(status = 1)
