# Progress of long calls through progressr.
#
# A routine solves all of its dates in one native call, and says nothing
# while it runs. When someone listens for progress (a with_progress() call
# on the stack, or progressr's global handler registered) and the call is
# long enough to be worth a progress bar, the routine is run again on blocks
# of consecutive dates, one after the other, and each finished block is
# reported. The blocks are cut and stacked by the helpers roll_split() uses
# (blocks.R), so the result is identical, labels included. Nobody listening
# costs one check per call.

progress_state <- new.env(parent = emptyenv())
# TRUE while a block runs: the routine it calls solves its rows at once.
progress_state$quiet <- FALSE

# Timing of the blocks, in seconds of elapsed time. The first blocks grow
# from a hundredth of the dates, doubling, until one takes `probe`: the
# dates before a window fills (rows of NA) cost nothing, and only a block of
# real rows tells how fast the rest will go. A call whose rest should take
# less than `worth` is solved again whole, in one piece and without a
# progress bar: cutting and stacking the rest would cost more than the
# probe's dates. Otherwise each block takes at most `block` seconds, growing
# at most fourfold at a time, and the bar moves at most once every `block`
# seconds (an update costs progressr a fifth of a millisecond). A block also
# holds at most `bytes` of the arguments cut by date: a cut that small comes
# from memory the allocator already holds, and stays in the cache for the
# solve that reads it next. The covariances of 40,000 dates of 14 assets
# took five to eight times as long to cut at once as 2 MB at a time (fresh
# pages, a collection).
progress_state$timing <- list(probe = 0.001, worth = 0.5, block = 0.5,
                              bytes = 2^21)

# Whether progressr has been loaded since plomvex was. Until it has, nobody
# can listen, and the routines leave progress_wanted() uncalled: its two
# function calls were a sixth of a short call. The hook .onLoad() registers
# runs whenever progressr's namespace loads.
progress_state$progressr_seen <- FALSE

.onLoad <- function(libname, pkgname) {
  progress_state$progressr_seen <- isNamespaceLoaded("progressr")
  setHook(packageEvent("progressr", "onLoad"), function(...) {
    progress_state$progressr_seen <- TRUE
  })
}

# Global calling handlers came with R 4.0.0.
global_handlers_exist <- getRversion() >= "4.0.0"

# Whether a routine called now should report its progress: progressr is
# loaded and enabled, and a with_progress() call is on the stack or a
# global handler of conditions is registered (progressr's handlers(global =
# TRUE) registers one; asking progressr itself costs a tenth of a
# millisecond, the list of handlers a microsecond). Every routine asks, so
# this stays within a few microseconds.
progress_wanted <- function() {
  # getOption() with a default lists every option: ask without one.
  if (progress_state$quiet || !isNamespaceLoaded("progressr") ||
      isFALSE(getOption("progressr.enable"))) {
    return(FALSE)
  }
  # The calls on the stack, by the name they were called with (looking at
  # each frame's function costs more than a microsecond a frame).
  for (call in sys.calls()) {
    head <- call[[1L]]
    if (is.call(head) && length(head) == 3L) { # progressr::with_progress
      head <- head[[3L]]
    }
    if (identical(head, quote(with_progress))) {
      return(TRUE)
    }
  }
  global_handlers_exist &&
    any(names(globalCallingHandlers()) %in% c("condition", "progression"))
}

# Runs `expr` with the routines' progress turned off (inside a block).
without_progress <- function(expr) {
  old <- progress_state$quiet
  progress_state$quiet <- TRUE
  on.exit(progress_state$quiet <- old)
  expr
}

# Solves the call of the routine that calls it in blocks of dates, reporting
# each block to a progressr progressor. The routine's arguments are read
# from its frame; every block calls the routine again on its dates (with
# progress off), so its checks, messages and labels are its own. A warning
# given by every block is given once. Arguments that are neither one entry
# per date nor a single value leave the call whole, to the routine's checks.
solve_by_blocks <- function() {
  caller <- parent.frame()
  fun <- sys.function(sys.parent())
  name <- sys.call(sys.parent())[[1L]]
  if (!is.name(name)) { # plomvex::roll_max_mean, or do.call() with `fun`
    ns <- asNamespace("plomvex")
    own <- Filter(function(x) identical(get(x, envir = ns), fun), ls(ns))
    name <- as.name(if (length(own) > 0L) own[1L] else "fun")
  }
  formal_names <- setdiff(names(formals(fun)), "...")
  args <- tryCatch(mget(formal_names, envir = caller),
                   error = function(e) NULL)
  if (is.null(args)) { # an argument without default is missing: say so
    return(without_progress(eval(sys.call(sys.parent()),
                                 parent.frame(2L))))
  }
  n_rows <- dates_in(args[[1L]])

  # Each block is the call `name(arg1, arg2, ...)` on the block's values, so
  # a message names the routine as a whole call would.
  block_env <- new.env(parent = environment())
  assign(as.character(name), fun, envir = block_env)
  block_call <- as.call(c(list(name), lapply(formal_names, as.name)))
  solve_rows <- function(rows) {
    for (i in seq_along(args)) {
      assign(formal_names[i], take_dates(args[[i]], rows, n_rows),
             envir = block_env)
    }
    without_progress(eval(block_call, block_env))
  }
  if (n_rows < 2L || !(is.atomic(args[[1L]]) || length(dim(args[[1L]])) > 1L) ||
      !all(vapply(args[-1L], by_date_or_single, logical(1),
                                 n_rows = n_rows))) {
    return(solve_rows(seq_len(n_rows)))
  }

  warned <- character(0)
  once <- function(w) {
    if (conditionMessage(w) %in% warned) {
      invokeRestart("muffleWarning")
    }
    warned <<- c(warned, conditionMessage(w))
  }
  timing <- progress_state$timing
  # The most dates a block holds: `bytes` of the arguments cut by date.
  per_date <- sum(vapply(args, bytes_per_date, numeric(1), n_rows = n_rows))
  most <- if (is.null(timing$bytes)) n_rows else
    max(1L, as.integer(min(n_rows, timing$bytes %/% max(per_date, 1))))
  results <- list()
  done <- 0L
  size <- min(most, as.integer(ceiling(n_rows / 100)))
  report <- NULL
  shown <- 0L
  shown_at <- 0
  while (done < n_rows) {
    rows <- seq.int(done + 1L, min(n_rows, done + size))
    start <- as.numeric(Sys.time())  # microseconds; proc.time() counts whole ms
    results[[length(results) + 1L]] <- withCallingHandlers(
      solve_rows(rows), warning = once)
    now <- as.numeric(Sys.time())
    seconds <- now - start
    done <- done + length(rows)
    per_row <- max(seconds, 1e-6) / length(rows)
    if (is.null(report)) {
      if (seconds < timing$probe) {
        size <- min(most, 2L * length(rows))
        next
      }
      if (per_row * (n_rows - done) < timing$worth) {
        # Not worth a bar: the whole call once, on the arguments as given
        # (no blocks to cut or stack; the probe's few dates are solved again).
        return(withCallingHandlers(solve_rows(seq_len(n_rows)), warning = once))
      }
      report <- progressr::progressor(steps = n_rows)
    }
    if (done == n_rows || now - shown_at >= timing$block) {
      report(amount = done - shown)
      shown <- done
      shown_at <- now
    }
    size <- as.integer(min(most, 4 * length(rows),
                           max(1, ceiling(timing$block / per_row))))
  }
  bind_blocks(results, args, n_rows)
}

# Whether an argument other than the first is cut by date or handed whole to
# every block: NULL, a single value, or one entry per date.
by_date_or_single <- function(x, n_rows) {
  d <- dim(x)
  if (is.null(d)) {
    return(length(x) <= 1L || length(x) == n_rows)
  }
  (length(d) == 2L && d[1L] == n_rows) || (length(d) == 3L && d[3L] == n_rows)
}

# The bytes of one date of an argument cut by date (0 for one handed whole).
bytes_per_date <- function(x, n_rows) {
  if (!is.atomic(x) || dates_in(x) != n_rows || length(x) < n_rows) {
    return(0)
  }
  8 * length(x) / n_rows
}
