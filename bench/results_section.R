# Writes `md` (lines, starting with the heading `title`) to `results_file` as
# a section of its own: in place of the section with that heading, up to the
# next "## " heading, or at the end when there is none. The moments benches
# keep their sections this way; bench/bench.R keeps its part above the
# marker line.
write_results_section <- function(results_file, title, md) {
  old <- readLines(results_file)
  start <- match(title, old)
  if (!is.na(start)) {
    later <- which(startsWith(old, "## ") & seq_along(old) > start)
    end <- if (length(later)) later[1L] - 1L else length(old)
    writeLines(c(old[seq_len(start - 1L)], md,
                 if (end < length(old)) old[(end + 1L):length(old)]),
               results_file)
  } else {
    if (length(old) && nzchar(old[length(old)])) old <- c(old, "")
    writeLines(c(old, md), results_file)
  }
  cat(sprintf("Wrote the section to %s\n", results_file))
}
