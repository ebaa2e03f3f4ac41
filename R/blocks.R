# Blocks of dates: the dates of a rolling problem are independent, so one
# call can be cut into blocks of consecutive dates, each solved on its own,
# and the blocks' results stacked again into exactly the result of the whole
# call. roll_split() hands the blocks to future workers; a call that reports
# progress solves them one after the other (progress.R).

# The number of dates of the first argument: the last extent of an array,
# the rows of a matrix, the length of a vector.
dates_in <- function(x) {
  d <- dim(x)
  if (length(d) == 3L) d[3L] else if (length(d) == 2L) d[1L] else length(x)
}

# The same for the argument whose dates roll_split() cuts: it must have some.
count_dates <- function(x) {
  n <- dates_in(x)
  if (n < 1L) {
    stop("the first argument of 'fun' must hold at least one date",
         call. = FALSE)
  }
  n
}

# The block `rows` of an argument that has one entry per date; any other
# argument unchanged. Rows of a time series stay a time series of the same
# class, so the block's result is labelled like the whole one.
take_dates <- function(x, rows, n_rows) {
  if (length(rows) == n_rows) {
    return(x)  # every date, in order: the argument itself
  }
  d <- dim(x)
  if (length(d) == 3L && d[3L] == n_rows) {
    # The slices of consecutive dates lie one after the other: one run of
    # the vector, far cheaper than array indexing of every cell.
    slice <- d[1L] * d[2L]
    first <- (rows[1L] - 1) * slice + 1
    last <- rows[length(rows)] * slice
    if (last <= .Machine$integer.max) { # an index of integers, made on the fly
      first <- as.integer(first)
      last <- as.integer(last)
    }
    block <- x[first:last]
    dim(block) <- c(d[1L], d[2L], length(rows))
    names <- dimnames(x)
    if (!is.null(names)) {
      if (!is.null(names[[3L]])) names[3L] <- list(names[[3L]][rows])
      dimnames(block) <- names
    }
    return(block)
  }
  if (length(d) == 2L && d[1L] == n_rows) {
    if (inherits(x, "zoo")) {
      return(x[rows, , drop = FALSE])
    }
    if (inherits(x, "ts")) {
      times <- stats::time(x)
      block <- unclass(x)[rows, , drop = FALSE]
      attr(block, "tsp") <- c(times[rows[1L]], times[rows[length(rows)]],
                              stats::frequency(x))
      class(block) <- class(x)
      return(block)
    }
    return(x[rows, , drop = FALSE])
  }
  if (is.null(d) && is.atomic(x) && n_rows > 1L && length(x) == n_rows) {
    return(x[rows])
  }
  x
}

# Stacks the blocks' results into one matrix allocated once. A plain matrix
# keeps the row and column names of its blocks. When the blocks came back
# as time series, the whole series lends its labels: the same attributes the
# routines copy from `mu`.
bind_blocks <- function(results, args, n_rows) {
  if (length(results) == 1L) {
    return(results[[1L]])
  }
  first <- results[[1L]]
  if (!all(vapply(results, function(block) is.matrix(block) &&
                    ncol(block) == ncol(first), logical(1)))) {
    return(do.call(rbind, results)) # not a matrix per block: as rbind() sees it
  }
  values <- matrix(NA_real_, n_rows, ncol(first))
  if (!is.double(first)) storage.mode(values) <- typeof(first)
  row_names <- if (!is.null(rownames(first))) character(n_rows)
  done <- 0L
  for (block in results) {
    rows <- done + seq_len(nrow(block))
    values[rows, ] <- block
    if (!is.null(row_names)) row_names[rows] <- rownames(block)
    done <- done + nrow(block)
  }
  col_names <- colnames(first)
  if (!is.null(row_names) || !is.null(col_names)) {
    dimnames(values) <- list(row_names, col_names)
  }
  if (!inherits(first, c("ts", "zoo"))) {
    return(values)
  }
  series <- Filter(function(x) length(dim(x)) == 2L && nrow(x) == n_rows &&
                     inherits(x, c("ts", "zoo")), args)
  if (length(series) == 0L) {
    return(values)
  }
  labels <- c("dimnames", "index", ".indexCLASS", ".indexTZ", "tclass",
              "tzone", "tsp", "class")
  for (name in labels) {
    attr(values, name) <- attr(series[[1L]], name, exact = TRUE)
  }
  values
}
