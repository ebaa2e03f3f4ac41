# Progress through progressr: a routine called while someone listens solves
# its dates in blocks and reports each block; the result must be exactly the
# one of a single call, labels included, and nobody listening means no
# blocks at all.

progress_returns <- unclass(diff(log(EuStockMarkets)))[1:300, ]
progress_moments <- roll_moments(progress_returns, 250)
progress_dates <- 240:300 # the first ten rows are NA: the window is not full
progress_mu <- progress_moments$mu[progress_dates, ]
rownames(progress_mu) <- sprintf("d%03d", progress_dates)
progress_sigma <- progress_moments$sigma[, , progress_dates]
progress_cross <- roll_crossprod(progress_returns[, -1],
                                 progress_returns[, 1], 250)
progress_n <- length(progress_dates)
progress_calls <- list(
  max_mean = list(fun = roll_max_mean, args = list(progress_mu, upper = 0.4)),
  min_var = list(fun = roll_min_var, args = list(progress_sigma, upper = 0.6)),
  min_var_target = list(
    fun = roll_min_var,
    args = list(progress_sigma, progress_mu,
                rep(c(0, 1e-3), length.out = progress_n))),
  max_utility = list(fun = roll_max_utility,
                     args = list(mu = progress_mu, sigma = progress_sigma,
                                 lambda = 50, lower = -0.2)),
  one_asset = list(fun = roll_max_utility,
                   args = list(progress_mu[, 1, drop = FALSE],
                               progress_sigma[1, 1, ], lambda = 5)),
  min_rss = list(fun = roll_min_rss,
                 args = list(progress_cross$xx[, , progress_dates],
                             progress_cross$xy[, , progress_dates,
                                               drop = FALSE])),
  ts = list(fun = roll_max_utility,
            args = list(ts(progress_mu, start = c(1992, 10), frequency = 260),
                        progress_sigma, lambda = 50))
)

# Timings of the blocks (seconds): one date per block; blocks of a few
# dates that grow as they go; a call never worth a progress bar (a first
# block, then the rest at once, and no progress); blocks held to a few
# hundred bytes of arguments, a long call's blocks in miniature, with the
# bar moved once, at the end; the defaults (whatever this machine's speed
# makes of them).
progress_timings <- list(
  one_date = list(probe = 0, worth = 0, block = 0),
  growing = list(probe = 0, worth = 0, block = 1e-4),
  not_worth = list(probe = 0, worth = Inf, block = 0),
  by_bytes = list(probe = 0, worth = 0, block = Inf, bytes = 4000),
  default = NULL
)

with_block_timing <- function(timing, expr) {
  state <- get("progress_state", envir = asNamespace("plomvex"))
  old <- state$timing
  if (!is.null(timing)) state$timing <- timing
  on.exit(state$timing <- old)
  expr
}

# Runs `expr` under with_progress() with a handler that records every
# initiate, update and finish, and returns the value and the records (one
# row each: the kind, the progressor's steps, the steps done).
record_progress <- function(expr) {
  skip_if_not_installed("progressr")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  records <- list()
  keep <- function(kind) {
    force(kind)
    function(config, state, progression, ...) {
      records[[length(records) + 1L]] <<-
        data.frame(kind = kind, steps = config$max_steps, done = state$step)
    }
  }
  recorder <- progressr::make_progression_handler(
    "recorder", enable = TRUE,
    reporter = list(initiate = keep("initiate"), update = keep("update"),
                    finish = keep("finish")))
  value <- progressr::with_progress(expr, handlers = recorder)
  list(value = value, records = do.call(rbind, records))
}

test_that("progress is wanted only while someone listens", {
  skip_if_not_installed("progressr")
  wanted <- function() plomvex:::progress_wanted()
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  expect_false(wanted())
  expect_true(progressr::with_progress(wanted()))
  expect_false(progressr::with_progress(plomvex:::without_progress(wanted())))
  options(progressr.enable = FALSE) # progressr's own switch, off in batch
  expect_false(progressr::with_progress(wanted()))
})

test_that("progressr loaded after plomvex is listened to from its first call", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("callr")
  # A fresh session, where progressr is loaded only by the call that listens.
  seen <- callr::r(function(mu) {
    library(plomvex)
    state <- get("progress_state", envir = asNamespace("plomvex"))
    state$timing <- list(probe = 0, worth = 0, block = 0) # one date a block
    options(progressr.enable = TRUE)
    loaded_before <- isNamespaceLoaded("progressr")
    updates <- 0L
    counter <- progressr::make_progression_handler(
      "counter", enable = TRUE,
      reporter = list(update = function(...) updates <<- updates + 1L))
    weights <- progressr::with_progress(roll_max_mean(mu, upper = 0.4),
                                        handlers = counter)
    list(loaded_before = loaded_before, updates = updates,
         same = identical(weights, roll_max_mean(mu, upper = 0.4)))
  }, args = list(mu = progress_mu), libpath = .libPaths())
  expect_false(seen$loaded_before)
  expect_identical(seen$updates, progress_n)
  expect_true(seen$same)
})

test_that("blocks reported to progressr give the result of one call", {
  for (name in names(progress_calls)) {
    call <- progress_calls[[name]]
    whole <- do.call(call$fun, call$args)
    for (timing in names(progress_timings)) {
      label <- sprintf("%s, %s blocks", name, timing)
      run <- with_block_timing(progress_timings[[timing]],
                               record_progress(do.call(call$fun, call$args)))
      expect_identical(run$value, whole, label = label)
      records <- run$records
      if (timing == "not_worth") {
        expect_null(records, label = label)
      }
      if (is.null(records)) {
        next
      }
      updates <- records[records$kind == "update", ]
      expect_identical(records$kind[c(1, nrow(records))],
                       c("initiate", "finish"), label = label)
      expect_true(all(records$steps == progress_n), label = label)
      expect_true(all(diff(updates$done) > 0), label = label)
      expect_equal(updates$done[nrow(updates)], progress_n, label = label)
      if (timing == "one_date") {
        expect_equal(updates$done, seq_len(progress_n), label = label)
      }
      if (timing == "by_bytes") {
        expect_equal(updates$done, progress_n, label = label)
      }
    }
  }

  # Dated means: the result is labelled as the whole call labels it.
  dates <- as.Date("1992-05-01") + seq_len(progress_n)
  target <- rep(2e-4, progress_n)
  dated <- list(
    xts = function() xts::xts(progress_mu, order.by = dates),
    timeSeries = function() timeSeries::timeSeries(progress_mu, dates))
  for (class in names(dated)) {
    if (!requireNamespace(class, quietly = TRUE)) next
    mu <- dated[[class]]()
    calls <- list(
      quote(roll_min_var(progress_sigma, mu, target)),
      quote(roll_max_utility(mu, progress_sigma, lambda = 50)))
    for (call in calls) {
      whole <- eval(call)
      for (timing in c("one_date", "by_bytes")) {
        run <- with_block_timing(progress_timings[[timing]],
                                 record_progress(eval(call)))
        expect_identical(run$value, whole, label = paste(
          class, timing, deparse(call)))
      }
    }
  }
})

test_that("blocks give a warning once and the routine's own errors", {
  timing <- progress_timings$one_date
  warnings <- character(0)
  with_block_timing(timing, record_progress(withCallingHandlers(
    roll_max_mean(progress_mu, progress_sigma, rep(0, progress_n)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })))
  expect_identical(warnings, c("'sigma' is not supported",
                               "'target' is not supported"))

  # Checks that fail on every block, arguments whose dates disagree (left
  # whole to the routine), a missing argument.
  errors <- list(
    list(quote(roll_min_var(progress_sigma, progress_mu)),
         "requires both 'mu' and 'target'"),
    list(quote(roll_max_utility(progress_mu, progress_sigma[, , -1])),
         "number of"),
    list(quote(roll_max_mean(progress_mu, upper = -1)), "'lower'"),
    list(quote(roll_max_utility(progress_mu)), "\"sigma\" is missing")
  )
  for (case in errors) {
    plain <- tryCatch(eval(case[[1]]), error = conditionMessage)
    expect_match(plain, case[[2]], fixed = TRUE)
    blocked <- with_block_timing(timing, tryCatch(
      record_progress(eval(case[[1]])), error = conditionMessage))
    expect_identical(blocked, plain, label = deparse(case[[1]]))
  }
})

test_that("roll_split() reports each block once, in this session or on workers", {
  call <- progress_calls$max_utility
  whole <- do.call(call$fun, call$args)
  split_run <- function(chunks) {
    with_block_timing(progress_timings$one_date, record_progress(
      do.call(roll_split, c(list(call$fun), call$args,
                            list(chunks = chunks)))))
  }
  run <- split_run(3)
  expect_identical(run$value, whole)
  # One progressor, three updates of a block each: the blocks' routines
  # report nothing of their own.
  expect_identical(run$records$kind,
                   c("initiate", "update", "update", "update", "finish"))
  expect_equal(run$records$done[run$records$kind == "update"],
               cumsum(unname(lengths(split(
                 seq_len(progress_n),
                 ceiling(seq_len(progress_n) * 3 / progress_n))))))

  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  run <- split_run(4)
  expect_identical(run$value, whole)
  updates <- run$records[run$records$kind == "update", ]
  expect_equal(nrow(updates), 4L)
  expect_equal(updates$done[4], progress_n)
})
