# A data frame as the lines of a Markdown table (numbers to three figures),
# for the bench scripts' sections of bench/RESULTS.md.
markdown <- function(df) {
  cells <- vapply(df, function(x) {
    if (is.numeric(x)) formatC(x, digits = 3, format = "g") else as.character(x)
  }, character(nrow(df)))
  cells <- matrix(cells, nrow(df))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(cells, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
