library(testthat)
library(dokav)
test_check("dokav")
