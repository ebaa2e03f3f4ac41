# The .Call boundary: registration, argument conversion, error conditions and
# result labels.

call_native <- function(name, ...) {
  .Call(getNativeSymbolInfo(name, "plomvex"), ...)
}

test_that("the four routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("plomvex")$.Call
  expect_identical(
    names(routines),
    c("_plomvex_roll_max_mean", "_plomvex_roll_max_utility",
      "_plomvex_roll_min_rss", "_plomvex_roll_min_var"))
  expect_identical(
    vapply(routines, `[[`, integer(1), "numParameters", USE.NAMES = FALSE),
    c(6L, 6L, 5L, 6L))
  # Dynamic lookup is off: only registered names resolve.
  expect_false(is.loaded("roll_max_mean", PACKAGE = "plomvex"))
})

test_that("argument conversion failures carry Rcpp's messages and classes", {
  mu <- matrix(c(0.1, 0.2), 1)
  cases <- list(
    list(quote(roll_max_mean(data.frame(a = 1, b = 2))),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list(quote(roll_max_mean(c(0.1, 0.2))), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(roll_max_mean(NULL)),
         "Not compatible with requested type: [type=NULL; target=double].",
         "Rcpp::not_compatible"),
    list(quote(roll_max_mean(mu, total = numeric(0))),
         "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(quote(roll_max_mean(mu, total = NULL)),
         "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(quote(roll_max_mean(mu, lower = c(0, 0))),
         "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(quote(roll_max_mean(mu, upper = "1")),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list(quote(roll_min_var(list(1))),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list(quote(roll_max_utility(mu, sigma = function(x) x)),
         "Not compatible with requested type: [type=closure; target=double].",
         "Rcpp::not_compatible"),
    list(quote(roll_min_rss(1, environment())),
         "Not compatible with requested type: [type=environment; target=double].",
         "Rcpp::not_compatible"),
    # The first bad argument in parameter order is the one reported.
    list(quote(roll_max_mean(mu, total = "a", lower = NULL)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list(quote(roll_max_mean(mu, total = 5, lower = NULL)),
         "Expecting a single value: [extent=0].", "Rcpp::not_compatible")
  )
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
    expect_identical(class(err)[1], case[[3]], info = deparse(case[[1]]))
    expect_true(all(c("C++Error", "error", "condition") %in% class(err)))
  }
})

test_that("validation errors are Rcpp exceptions with the calling R call", {
  err <- condition_of(roll_max_mean(matrix(1, 1, 1), lower = NA))
  expect_identical(class(err),
                   c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), "'lower' must be finite value")
})

test_that("other vector types are converted like doubles", {
  expected <- roll_max_mean(matrix(c(1, 3, 2), 1))
  expect_identical(roll_max_mean(matrix(c(1L, 3L, 2L), 1)), expected)
  expect_identical(roll_max_mean(matrix(c(1, 3, 2) + 0i, 1)), expected)
  expect_identical(roll_max_mean(matrix(as.raw(c(1, 3, 2)), 1)), expected)
  expect_identical(roll_max_mean(matrix(c(FALSE, TRUE, FALSE), 1), upper = TRUE),
                   matrix(c(0, 1, 0), 1))
  # NA scalars pass the conversion and fail the finite-value check.
  expect_error(roll_max_mean(matrix(1, 1, 1), total = NA), "'total' must be finite value")
})

test_that("results are always matrices, even with one row or one column", {
  one_row <- roll_max_mean(matrix(c(0.1, 0.2, 0.3), 1))
  expect_identical(dim(one_row), c(1L, 3L))
  one_col <- roll_max_mean(matrix(c(0.1, 0.2), 2), upper = 1)
  expect_identical(dim(one_col), c(2L, 1L))
  expect_identical(attributes(one_row), list(dim = c(1L, 3L)))
})

test_that("min_dimnames gives the second extent's names as column names only", {
  sigma <- repeat_slices(diag(2), 3)
  expect_null(dimnames(roll_min_var(sigma)))
  dimnames(sigma) <- list(c("a1", "a2"), c("B1", "B2"), c("t1", "t2", "t3"))
  expect_identical(dimnames(roll_min_var(sigma)), list(NULL, c("B1", "B2")))
})

test_that("xts_attr copies dimnames and time-series labels, nothing else", {
  mu <- matrix(c(0.1, 0.2, 0.3, 0.4), 2, dimnames = list(c("d1", "d2"), c("A", "B")))
  attr(mu, "comment_like") <- "not copied"
  result <- roll_max_mean(mu)
  expect_identical(attributes(result),
                   list(dim = c(2L, 2L), dimnames = dimnames(mu)))

  only_columns <- matrix(1:4, 2, dimnames = list(NULL, c("A", "B")))
  expect_identical(attributes(roll_max_mean(only_columns)),
                   list(dim = c(2L, 2L), dimnames = list(NULL, c("A", "B"))))

  skip_if_not_installed("xts")
  dates <- as.Date("2024-01-01") + 0:2
  mu_xts <- xts::xts(matrix(c(1, 2, 3, 3, 2, 1), 3, dimnames = list(NULL, c("A", "B"))),
                     dates)
  result <- roll_max_mean(mu_xts)
  expect_s3_class(result, "xts")
  expect_identical(zoo::index(result), zoo::index(mu_xts))
  expect_identical(class(result), class(mu_xts))
  expect_identical(colnames(result), c("A", "B"))
  # Rows (1, 3), (2, 2) and (3, 1); the tie goes to the first asset.
  expect_equal(unclass(zoo::coredata(result)),
               matrix(c(0, 1, 1, 1, 0, 0), 3, dimnames = list(NULL, c("A", "B"))),
               tolerance = 1e-12)
})

test_that("a base R time series keeps a valid time base", {
  returns <- window(diff(log(EuStockMarkets)), end = c(1991, 135))
  result <- roll_max_mean(returns)
  expect_s3_class(result, "ts")
  expect_identical(tsp(result), tsp(returns))
  expect_silent(capture.output(print(result)))
})

test_that("a failed call leaves nothing behind", {
  good <- roll_max_mean(matrix(c(0.1, 0.2, 0.3), 1))
  expect_error(roll_max_mean(matrix(1, 1, 20)), "value of 'n_cols' must be between 1 and 14",
               fixed = TRUE)
  expect_error(roll_min_var(1), "'sigma' must be cube", fixed = TRUE)
  expect_error(roll_min_rss(array(1, c(2, 2, 1)), 1),
               "number of columns in 'xx' must be one for univariate 'xy'", fixed = TRUE)
  expect_identical(roll_max_mean(matrix(c(0.1, 0.2, 0.3), 1)), good)
  expect_identical(good, matrix(c(0, 0, 1), 1))
})

test_that("the routines can be called through .Call directly", {
  expect_identical(
    call_native("_plomvex_roll_max_mean", matrix(c(1, 2), 1), NULL, NULL, 1, 0, 1),
    matrix(c(0, 1), 1))
  expect_equal(
    call_native("_plomvex_roll_min_var", repeat_slices(diag(2), 1), NULL, NULL, 1, 0, 1),
    matrix(c(0.5, 0.5), 1))
})
