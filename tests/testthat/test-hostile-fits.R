test_that("hostile small fits and their methods give finite results or the package's own errors", {
  run <- run_cases(1:80, function(seed) hostile_fit_verdict(seed, limit = 30))
  # each name is the seed of a case: hostile_fit_case(seed) rebuilds it
  expect_equal(run$failures, list())
  expect_true(all(c("ok", "classed", "classed method") %in% names(run$kinds)))
})
