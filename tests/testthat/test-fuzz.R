test_that("random calls return a well-formed result or one of the routine's errors, and change no argument", {
  run <- run_fuzz(1000L, seed = 1L)

  # Each entry names the seed of a case that misbehaved: fuzz_case(seed)
  # rebuilds its arguments.
  expect_equal(run$failures, list())

  # The run went through the success path and every failure path.
  every_kind <- c("result", names(routine_errors), names(passed_through_errors))
  expect_setequal(names(run$kinds), every_kind)
})
