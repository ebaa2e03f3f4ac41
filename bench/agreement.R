# Usage: Rscript bench/agreement.R A.rds B.rds
# Compares the results of two corpus runs: identical NA pattern and weights
# within 1e-9 relative. Prints a table of disagreements and a summary line.
args <- commandArgs(TRUE)
a <- readRDS(args[1]); b <- readRDS(args[2])
agree <- function(x, y) {
  if (is.character(x) || is.character(y)) return(identical(x, y))
  identical(dim(x), dim(y)) && identical(is.na(x), is.na(y)) &&
    all(abs(x - y) <= 1e-9 * pmax(1, abs(x), abs(y)), na.rm = TRUE)
}
ok <- mapply(function(r, s) agree(r$value, s$value), a$results, b$results)
time_a <- sum(vapply(a$results, `[[`, 0, "time"))
time_b <- sum(vapply(b$results, `[[`, 0, "time"))
for (i in which(!ok)) {
  cat(sprintf("DISAGREE %s %s\n", a$cases[[i]]$fun, a$cases[[i]]$label))
  print(a$results[[i]]$value); print(b$results[[i]]$value)
}
cat(sprintf("%d cases, %d agree, %d disagree; time %.2fs vs %.2fs\n",
            length(ok), sum(ok), sum(!ok), time_a, time_b))
