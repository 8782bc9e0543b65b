test_that("the airquality demonstration fits, imputes, draws and checks on held-out values", {
  run <- run_demo("airquality", "tulvane-airquality.png")
  demo <- run$env
  output <- run$output
  expect_gt(run$figure_size, 10000)
  expect_true(demo$fit$converged)
  expect_identical(nrow(demo$imputations), sum(is.na(demo$x)))
  expect_true(all(demo$imputations$sd > 0))
  holdout <- demo$holdout
  expect_identical(holdout$variable,
                   c("Ozone", "Solar.R", "Wind", "Temp", "all (in sd)"))
  expect_true(all(is.finite(as.matrix(holdout[, -1]))))
  # what the demonstration's closing words say about its figures
  better <- holdout$variable %in% c("Ozone", "Wind", "Temp", "all (in sd)")
  expect_true(all(holdout$ratio[better] < 1))
  expect_true(any(grepl("Hold-out check", output)))
})
