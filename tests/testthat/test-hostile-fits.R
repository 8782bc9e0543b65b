test_that("hostile small fits give finite estimates or the package's own errors", {
  run <- run_hostile_fits(150, seed = 1)
  # each name is the seed of a case: hostile_fit_case(seed) rebuilds it
  expect_equal(run$failures, list())
  expect_true(all(c("ok", "classed") %in% names(run$kinds)))
})
