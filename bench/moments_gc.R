# R's garbage collections set off by the rolling moments: per 100 calls, the
# collections by level (0, 1, 2 = full) and the time spent in them (Rprof
# with GC profiling), and the memory one call allocates (bench::mark()).
# Prints a table; writes nothing. Run from the package root after
# `make install`:
#   R_LIBS=.lib Rscript --vanilla bench/moments_gc.R
#
# The counts do not depend on the load of the machine (the same calls make
# the same allocations), the times do. Each version runs in an R process of
# its own, 300 calls of roll_moments() then 300 of roll_crossprod() on the
# data of bench/moments.R: the installed package, and with git at hand the
# R/moments.R of the commit MOMENTS_BEFORE (default 383c391) evaluated in
# the package's namespace.
args <- commandArgs(TRUE)
before <- Sys.getenv("MOMENTS_BEFORE", "383c391")

if (!length(args)) {
  script <- "bench/moments_gc.R"
  rscript <- file.path(R.home("bin"), "Rscript")
  versions <- "installed"
  old_source <- suppressWarnings(system2(
    "git", c("show", paste0(before, ":R/moments.R")), stdout = TRUE,
    stderr = FALSE))
  if (length(old_source) && is.null(attr(old_source, "status"))) {
    old_file <- tempfile(fileext = ".R")
    writeLines(old_source, old_file)
    versions <- c(versions, old_file)
  }
  for (version in versions) {
    system2(rscript, c("--vanilla", script, version))
  }
  quit(save = "no")
}

suppressMessages(library(plomvex))
RcppParallel::setThreadOptions(numThreads = 1L)
functions <- asNamespace("plomvex")
label <- "installed"
if (args[1L] != "installed") {
  functions <- new.env(parent = asNamespace("plomvex"))
  sys.source(args[1L], envir = functions)
  label <- paste("R/moments.R at", before)
}

n_dates <- 5000L
n <- 14L
width <- 250L
source("bench/moments_returns.R")
returns <- moments_returns(n_dates, n)
steps <- list(
  roll_moments = function() functions$roll_moments(returns, width),
  roll_crossprod = function() {
    functions$roll_crossprod(returns[, -1], returns[, 1], width)
  }
)

calls <- 300L
profile <- tempfile()
for (name in names(steps)) {
  step <- steps[[name]]
  for (i in 1:5) step()
  messages_to <- textConnection("messages", "w", local = TRUE)
  sink(messages_to, type = "message")
  gcinfo(TRUE)
  Rprof(profile, interval = 0.002, gc.profiling = TRUE)
  for (i in seq_len(calls)) step()
  Rprof(NULL)
  gcinfo(FALSE)
  sink(type = "message")
  close(messages_to)
  levels <- table(factor(
    sub(".*level ([0-9]).*", "\\1", grep("level [0-9]", messages,
                                         value = TRUE)),
    levels = 0:2))
  times <- summaryRprof(profile)
  in_gc <- times$by.self["\"<GC>\"", "self.time"]
  allocated <- as.numeric(bench::mark(step(), iterations = 3L, check = FALSE,
                                      filter_gc = FALSE)$mem_alloc)
  cat(sprintf(paste("%-26s %-14s collections per 100 calls by level",
                    "0/1/2: %s; ms per call %.1f, in collections %.1f;",
                    "%.1f MB per call\n"),
              label, name,
              paste(round(100 * levels / calls), collapse = "/"),
              1000 * times$sampling.time / calls,
              1000 * if (is.na(in_gc)) 0 else in_gc / calls,
              allocated / 2^20))
}
