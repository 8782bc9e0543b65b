test_that("the stock-market demonstration predicts held-out values, draws them and pools imputations", {
  run <- run_demo("eustockmarkets", "tulvane-eustockmarkets.png")
  demo <- run$env
  output <- run$output
  expect_gt(run$figure_size, 10000)
  expect_true(demo$fit$converged)
  holdout <- demo$holdout
  expect_identical(holdout$index, c("DAX", "SMI", "CAC", "FTSE", "all"))
  expect_identical(holdout$hidden[5], sum(demo$hidden))
  # what the demonstration's closing words say about its figures
  expect_true(all(holdout$rmse_predict < holdout$rmse_mean))
  expect_gt(holdout$coverage_predict[5], holdout$coverage_mean[5])
  expect_gte(holdout$coverage_t[5], 0.94)
  expect_gt(holdout$coverage_t[5], holdout$coverage_predict[5])
  expect_length(demo$imputations$completed, 20)
  expect_identical(demo$pooled$df_complete, 5 * length(demo$training) - 2)
  compared <- demo$slopes_compared
  expect_lt(abs(compared$estimate[1] - compared$estimate[3]), 2 * compared$se[3])
  expect_true(any(grepl("Held-out check", output)))
  expect_true(any(grepl("Slope of the FTSE", output)))
})
