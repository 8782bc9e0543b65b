test_that("the routine is registered", {
  expect_true(is.list(mpem_moments_cpp(matrix(0, 0, 1), 1, 1, matrix(0, 1, 1),
    diag(1), diag(1), 1, matrix(0, 0, 1), NULL, numeric(), 1, 1, TRUE)))
})
