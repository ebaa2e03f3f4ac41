# Shared fixtures for the routine tests.

# Array of n x n slices, one per row, all equal to `slice`.
repeat_slices <- function(slice, n_rows, names = NULL) {
  slice <- as.matrix(slice)
  out <- array(rep(slice, n_rows), c(dim(slice), n_rows))
  if (!is.null(names)) dimnames(out) <- list(names, names, NULL)
  out
}

# The condition raised by `expr`, or NULL.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, error = function(e) e)
}

# Checks a table of failing calls of `fun`: each case is list(arguments,
# message). Each call must fail with exactly that message, as an R error
# whose first class names the C++ exception behind it: Rcpp's conversion
# errors for the argument conversions, Rcpp::exception for the routines' own
# checks.
expect_failures <- function(fun, cases) {
  for (case in cases) {
    message <- case[[2]]
    err <- condition_of(do.call(fun, case[[1]]))
    expect_false(is.null(err), info = message)
    if (is.null(err)) next
    expect_identical(conditionMessage(err), message, info = message)
    class <- if (startsWith(message, "Not a matrix")) {
      "Rcpp::not_a_matrix"
    } else if (startsWith(message, "Not compatible") || startsWith(message, "Expecting a single")) {
      "Rcpp::not_compatible"
    } else {
      "Rcpp::exception"
    }
    expect_identical(class(err)[1], class, info = message)
    expect_s3_class(err, "error")
  }
}

# Runs `expr` with RcppParallel limited to `threads` threads.
with_threads <- function(threads, expr) {
  old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
          else Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old))
  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = threads)
  force(expr)
}

# Random positive-definite covariance slices, n x n x n_rows.
random_covariances <- function(n, n_rows, scale = 1) {
  slices <- vapply(seq_len(n_rows), function(i) {
    a <- matrix(rnorm(n * n), n)
    scale * (crossprod(a) / n + diag(0.1, n))
  }, matrix(0, n, n))
  array(slices, c(n, n, n_rows))
}
