library(testthat)
library(plomvex)

test_check("plomvex")
