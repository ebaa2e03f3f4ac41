# Random R objects thrown at the four .Call routines. Every call must either
# return a double matrix of the shape its inputs imply, or raise an R error
# with a non-empty message. Sizes stay small (at most 4 assets with rows to
# solve) so that calls are fast; larger extents appear only in empty arrays.

fuzz_routines <- c("roll_max_mean", "roll_max_utility", "roll_min_rss",
                   "roll_min_var")

# The registered routine objects of the namespace carry the argument count,
# so R itself refuses a call with the wrong number of arguments.
fuzz_symbol <- function(routine) {
  get(paste0("_plomvex_", routine), envir = asNamespace("plomvex"))
}

fuzz_specials <- c(0, -0, 1, -1, 0.5, NA, NaN, Inf, -Inf, 1e308, -1e308,
                   1e-308, 5e-324, 1e12, -3.25, .Machine$double.xmax)

fuzz_numbers <- function(len) {
  x <- rnorm(len)
  if (len > 0L && runif(1) < 0.5) {
    k <- sample.int(len, sample.int(len, 1L))
    x[k] <- sample(fuzz_specials, length(k), replace = TRUE)
  }
  x
}

# Objects of the types that are not vectors, one constructor each.
fuzz_other_types <- list(
  null = function() NULL,
  symbol = function() as.name("x"),
  pairlist = function() pairlist(a = 1, b = 2),
  closure = function() function(x) x,
  environment = function() new.env(),
  language = function() quote(f(x, 1)),
  special = function() `if`,
  builtin = function() sum,
  expression = function() expression(1, x),
  bytecode = function() compiler::compile(quote(1 + 1)),
  externalptr = function() methods::new("externalptr"),
  s4 = function() methods::getClass("numeric"),
  data_frame = function() data.frame(a = 1:3, b = c(0.5, NA, 2)),
  factor = function() factor(c("a", "b", "a")),
  date = function() Sys.Date() + 0:2
)

fuzz_vector <- function(len) {
  type <- sample(c("double", "double", "double", "integer", "logical",
                   "complex", "raw", "character", "list"), 1L)
  switch(type,
    double = fuzz_numbers(len),
    integer = sample(c(-2L:3L, NA_integer_, .Machine$integer.max), len, TRUE),
    logical = sample(c(TRUE, FALSE, NA), len, TRUE),
    complex = complex(real = fuzz_numbers(len), imaginary = fuzz_numbers(len)),
    raw = as.raw(sample(0:255, len, TRUE)),
    character = sample(c("1", "a", NA, ""), len, TRUE),
    list = as.list(fuzz_numbers(len)))
}

# A "dim" of 0 to 4 extents. Extents above 4 only next to a zero extent, so
# that such an array never has rows to solve.
fuzz_dims <- function() {
  k <- sample(0:4, 1L)
  if (k == 0L) return(NULL)
  d <- sample(0:4, k, replace = TRUE)
  if (any(d == 0L) && any(d != 0L) && runif(1) < 0.3) {
    d[which(d != 0L)[1L]] <- sample(c(5L, 14L, 15L, 100L), 1L)
  }
  d
}

# Attributes that a routine might copy, trip over or ignore.
fuzz_decorate <- function(x) {
  if (is.null(x) || !is.vector(x) && !is.array(x)) return(x)
  r <- runif(1)
  if (r < 0.1) {
    attr(x, "class") <- sample(list("foo", c("xts", "zoo"), "data.frame",
                                    c("matrix", "array")), 1L)[[1L]]
  } else if (r < 0.2) {
    attr(x, "index") <- sample(list("not an index", 1:3, NULL, list()), 1L)[[1L]]
    attr(x, "tzone") <- "UTC"
  } else if (r < 0.3 && !is.null(dim(x))) {
    dimnames(x) <- lapply(dim(x), function(e) if (e > 0 && runif(1) < 0.7)
      paste0("n", seq_len(e)))
  } else if (r < 0.35 && length(x) > 0L) {
    names(x) <- rep_len(c("a", NA, ""), length(x))
  } else if (r < 0.4) {
    attr(x, "dimnames") <- NULL
    attr(x, "odd") <- new.env()
  }
  x
}

fuzz_any <- function() {
  if (runif(1) < 0.15) return(sample(fuzz_other_types, 1L)[[1L]]())
  d <- fuzz_dims()
  len <- if (is.null(d)) sample(c(0:6, 1L, 1L), 1L) else prod(d)
  x <- fuzz_vector(len)
  if (!is.null(d)) dim(x) <- d
  fuzz_decorate(x)
}

fuzz_scalar <- function(good) {
  r <- runif(1)
  if (r < 0.55) return(good)
  if (r < 0.85) return(sample(list(NA, NA_real_, NaN, Inf, -Inf, 1e308, -1e308,
                                   0, -0, 1, -1, 2, TRUE, 1L, 1 + 2i, as.raw(1),
                                   "1", NULL, numeric(), c(0, 1), list(1),
                                   -1e-300, 5e-324), 1L)[[1L]])
  fuzz_any()
}

# A valid call of a routine with small sizes, as a list of arguments.
fuzz_valid_args <- function(routine) {
  n <- sample(1:4, 1L)
  nr <- sample(0:4, 1L)
  mu <- matrix(rnorm(nr * n), nr, n)
  sigma <- array(0, c(n, n, nr))
  for (t in seq_len(nr)) sigma[, , t] <- crossprod(matrix(rnorm(3 * n * n), 3 * n))
  box <- list(total = 1, lower = 0, upper = 1)
  switch(routine,
    roll_max_mean = c(list(mu = mu, sigma = NULL, target = NULL), box),
    roll_max_utility = c(list(mu = mu, sigma = sigma, lambda = 2), box),
    roll_min_rss = c(list(xx = sigma, xy = array(t(mu), c(n, 1L, nr))), box),
    roll_min_var = if (runif(1) < 0.5) {
      c(list(sigma = sigma, mu = NULL, target = NULL), box)
    } else {
      c(list(sigma = sigma, mu = mu, target = rnorm(nr, -0.5)), box)
    })
}

# Starts from a valid call and replaces or damages some of its arguments;
# sometimes every argument is random.
fuzz_args <- function(routine) {
  args <- fuzz_valid_args(routine)
  if (runif(1) < 0.2) return(lapply(args, function(a) fuzz_any()))
  scalars <- intersect(names(args), c("total", "lower", "upper", "lambda"))
  for (nm in sample(names(args), sample(1:3, 1L))) {
    if (nm %in% scalars) {
      args[nm] <- list(fuzz_scalar(args[[nm]]))
    } else if (runif(1) < 0.5 && is.numeric(args[[nm]]) && length(args[[nm]])) {
      x <- args[[nm]]
      k <- sample.int(length(x), 1L)
      x[k] <- sample(fuzz_specials, 1L)
      args[nm] <- list(fuzz_decorate(x))
    } else {
      args[nm] <- list(fuzz_any())
    }
  }
  args
}

# The shape a successful call must have, from the "dim" attributes of the
# arguments as given (read with attr(), which no class can redirect).
fuzz_expected_dim <- function(routine, args) {
  d <- function(x) attr(x, "dim", exact = TRUE)
  switch(routine,
    roll_max_mean = d(args$mu),
    roll_max_utility = d(args$mu),
    roll_min_var = if (is.null(args$mu)) d(args$sigma)[3:2] else d(args$mu),
    roll_min_rss = {
      dx <- d(args$xx)
      if (!is.null(dx) && !is.null(d(args$xy))) dx[3:2]
      else if (is.null(dx)) c(length(args$xx), 1L)
      else c(dx[3L], 1L)
    })
}

# One call. Returns "ok", "error" or a description of what went wrong. The
# arguments are quoted: a symbol, call or bytecode must reach the routine as
# itself, not be evaluated on the way.
fuzz_one <- function(routine, args) {
  res <- tryCatch(
    withCallingHandlers(
      list(value = do.call(.Call, c(list(fuzz_symbol(routine)), unname(args)),
                           quote = TRUE)),
      warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) list(error = conditionMessage(e)))
  if (!is.null(res$error)) {
    if (!is.character(res$error) || !nzchar(res$error)) return("error without message")
    return("error")
  }
  v <- res$value
  if (!is.double(v) || !is.matrix(v)) return("result is not a double matrix")
  # the result may carry a class copied from `mu`; read "dim" directly
  dv <- attr(v, "dim", exact = TRUE)
  if (!identical(as.integer(dv), as.integer(fuzz_expected_dim(routine, args)))) {
    return(sprintf("result has dim %s", paste(dv, collapse = "x")))
  }
  # rows without NA passed the acceptance test against the bounds
  lower <- suppressWarnings(as.double(args$lower))
  upper <- suppressWarnings(as.double(args$upper))
  ok_rows <- rowSums(is.na(matrix(as.vector(unclass(v)), dv[1L]))) == 0
  if (any(ok_rows)) {
    w <- matrix(as.vector(unclass(v)), dv[1L])[ok_rows, , drop = FALSE]
    if (min(w) - lower < -2^-26 || max(w) - upper > 2^-26) {
      return("accepted weights outside the bounds")
    }
  }
  "ok"
}

# Calls with known answers, made between random calls: the package must be
# unharmed by whatever came before.
fuzz_good_calls_ok <- function() {
  s2 <- array(diag(2), c(2, 2, 1))
  mm <- .Call(fuzz_symbol("roll_max_mean"), matrix(c(0.1, 0.2, 0.3), 2, 3, byrow = TRUE),
              NULL, NULL, 1, 0, 0.5)
  mv <- .Call(fuzz_symbol("roll_min_var"), s2, matrix(c(1, 2), 1), 1.8, 1, 0, 1)
  mu <- .Call(fuzz_symbol("roll_max_utility"), matrix(c(1, 2), 1), s2, 2, 1, 0, 1)
  rs <- .Call(fuzz_symbol("roll_min_rss"), s2, array(c(0.3, 0.7), c(2, 1, 1)), 1, 0, 0.6)
  isTRUE(all.equal(mm, matrix(c(0, 0.5, 0.5), 2, 3, byrow = TRUE))) &&
    isTRUE(all.equal(mv, matrix(c(0.2, 0.8), 1))) &&
    isTRUE(all.equal(mu, matrix(c(0.25, 0.75), 1))) &&
    isTRUE(all.equal(rs, matrix(c(0.4, 0.6), 1)))
}

# Runs `calls` random calls (with a good call every `check_every`) and counts
# the outcomes; problems are kept with the routine and arguments that caused
# them.
fuzz_run <- function(calls, seed, check_every = 250L) {
  set.seed(seed)
  counts <- c(ok = 0L, error = 0L, problem = 0L, good_checks = 0L)
  problems <- list()
  for (i in seq_len(calls)) {
    routine <- sample(fuzz_routines, 1L)
    args <- fuzz_args(routine)
    out <- fuzz_one(routine, args)
    if (out %in% c("ok", "error")) {
      counts[out] <- counts[out] + 1L
    } else {
      counts["problem"] <- counts["problem"] + 1L
      if (length(problems) < 20L) {
        problems[[length(problems) + 1L]] <- list(what = out, routine = routine,
                                                  args = args)
      }
    }
    if (i %% check_every == 0L) {
      if (!fuzz_good_calls_ok()) {
        counts["problem"] <- counts["problem"] + 1L
        problems[[length(problems) + 1L]] <- list(what = "good call wrong after call",
                                                  routine = routine, args = args)
      }
      counts["good_checks"] <- counts["good_checks"] + 1L
    }
  }
  list(counts = counts, problems = problems)
}
