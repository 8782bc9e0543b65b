test_that("the iris demonstration classifies and clusters flowers with gaps", {
  run <- run_demo("iris-groups", "tulvane-iris-groups.png")
  demo <- run$env
  expect_gt(run$figure_size, 10000)
  expect_identical(dim(demo$errors), c(2L, 2L))
  expect_true(all(demo$errors >= 0 & demo$errors < 15))
  # what the demonstration's comments say: BIC prefers two clusters, and
  # three clusters recover the species, less well with gaps
  expect_identical(demo$mixture$G, 2L)
  expect_gt(demo$agreement[["complete"]], demo$agreement[["with_gaps"]])
  expect_gt(demo$agreement[["with_gaps"]], 0.6)
  expect_true(any(grepl("Models compared", run$output)))
})
