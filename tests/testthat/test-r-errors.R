# R errors raised inside the call (by R code it evaluates, or by R's allocator)
# leave by R's own jump; everything the call holds must still be released.

# Cells of R's vector heap in use after a full collection.
vector_cells_in_use <- function() gc(full = TRUE)["Vcells", "used"]

test_that("an as.list method that fails reaches the caller and leaks nothing", {
  args <- valid_request()
  # converted before conditional_cov, into a double copy of a million values
  args$x <- matrix(1L, 1000L, 1000L)
  args$conditional_cov <- structure(0, class = "refuses_as_list")
  before <- vector_cells_in_use()
  for (i in 1:3) {
    expect_identical(judge_call(args), list(kind = "as_list", problems = NULL))
  }
  expect_lt(vector_cells_in_use() - before, 5e5)
})

test_that("running out of R's memory while the result is assembled leaks nothing", {
  # The engine builds the covariance outside R's heap; it is copied into R only
  # while the result is assembled. The covariance is made larger than what a
  # limit on R's vector heap leaves free, so the call stops exactly there.
  in_use <- gc(full = TRUE)["Vcells", c(2L, 4L)]
  limit <- ceiling(in_use[[2]]) + 1
  free_bytes <- (limit - in_use[[1]]) * 2^20
  m <- ceiling(sqrt(free_bytes / 8)) + 100L
  side <- ceiling(sqrt(m))
  args <- sized_request(1L, side, side, missing = seq_len(m))
  args$update_moments <- FALSE
  before <- lapply(args, serialize, connection = NULL)

  on.exit(mem.maxVSize(Inf))
  skip_if(mem.maxVSize(limit) != limit, "R would not take the heap limit")
  expect_error(call_routine(args), "vector memory exhausted", fixed = TRUE)
  mem.maxVSize(Inf)

  expect_identical(lapply(args, serialize, connection = NULL), before)
  expect_identical(judge_call(valid_request())$kind, "result")
})

test_that("an R error while an argument's values are reached leaks nothing", {
  skip("known fault: argument values are reached outside unwind protection")
  args <- valid_request()
  args$x <- matrix(1L, 1000L, 1000L)
  args$completed <- unreachable_matrix()
  before <- vector_cells_in_use()
  for (i in 1:3) {
    expect_error(call_routine(args), "cannot allocate vector", fixed = TRUE)
  }
  expect_lt(vector_cells_in_use() - before, 5e5)
})
