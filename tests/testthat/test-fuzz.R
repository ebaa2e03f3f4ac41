# A quick fuzzing pass over the four .Call routines (the long pass is
# `make fuzz`). Each random call must return a double matrix of the right
# shape whose complete rows respect the bounds, or raise an R error with a
# message; known-answer calls in between must stay right.

test_that("random arguments give a well-formed matrix or a clean R error", {
  run <- fuzz_run(3000L, seed = 20240601L)
  shown <- vapply(run$problems, function(p) {
    paste(p$routine, p$what, paste(deparse(p$args, nlines = 6L), collapse = " "))
  }, "")
  expect_identical(shown, character())
  expect_identical(run$counts[["problem"]], 0L)
  # the pass reached both outcomes and checked the good calls throughout
  expect_gt(run$counts[["ok"]], 500L)
  expect_gt(run$counts[["error"]], 500L)
  expect_identical(run$counts[["good_checks"]], 12L)
})

test_that("every kind of R object is refused or accepted in every position", {
  # each argument position of each routine, one object of every type, the
  # others valid
  set.seed(7)
  for (routine in fuzz_routines) {
    base <- fuzz_valid_args(routine)
    for (pos in seq_along(base)) for (kind in names(fuzz_other_types)) {
      args <- base
      args[pos] <- list(fuzz_other_types[[kind]]())
      out <- fuzz_one(routine, args)
      expect_true(out %in% c("ok", "error"),
                  label = sprintf("%s with a %s as argument %d: %s", routine, kind, pos, out))
    }
  }
  expect_true(fuzz_good_calls_ok())
})
