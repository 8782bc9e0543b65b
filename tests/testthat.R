library(testthat)
library(Tulvane)

test_check("Tulvane")
