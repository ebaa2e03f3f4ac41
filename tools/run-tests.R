# Runs the test suite against the installed package and ends with one line
# "tests: N passed, N failed"; the exit status is non-zero on any failure.
library(testthat)
library(plomvex)
filter <- Sys.getenv("PLOMVEX_TEST_FILTER", "")
results <- as.data.frame(test_dir(
  "tests/testthat", package = "plomvex", load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE),
  filter = if (nzchar(filter)) filter else NULL, stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
