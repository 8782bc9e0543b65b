# R errors raised inside the call (by R code it evaluates, or by R's allocator)
# leave by R's own jump; everything the call holds must still be released.
# What it holds in R's heap is measured here; what it holds outside R's heap
# is for valgrind and the sanitizers (tools/valgrind.sh, tools/sanitizers.sh)
# to see when they run these tests.

# Cells of R's vector heap in use after a full collection.
vector_cells_in_use <- function() gc(full = TRUE)["Vcells", "used"]

# A limit on R's vector heap just above what is in use (R takes none below
# its next collection threshold), and the bytes that R can still allocate
# under it. Arguments built after this must be small.
heap_limit <- function() {
  in_use <- gc(full = TRUE)["Vcells", c(2L, 4L)]
  limit <- ceiling(in_use[[2]]) + 1
  list(megabytes = limit, free_bytes = (limit - in_use[[1]]) * 2^20)
}

expect_heap_exhausted <- function(args, limit) {
  on.exit(mem.maxVSize(Inf))
  if (mem.maxVSize(limit$megabytes) != limit$megabytes) {
    skip("R would not take the heap limit")
  }
  expect_error(call_routine(args), "vector memory exhausted", fixed = TRUE)
}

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
  # The result list, with room for the covariance the engine fills, is
  # allocated once the warm starts and the missing entries are held outside
  # R's heap. The covariance is made larger than what the heap limit leaves
  # free, so the call stops exactly there.
  limit <- heap_limit()
  m <- ceiling(sqrt(limit$free_bytes / 8)) + 100L
  side <- ceiling(sqrt(m))
  args <- sized_request(1L, side, side, missing = seq_len(m))
  args$update_moments <- FALSE
  before <- lapply(args, serialize, connection = NULL)

  expect_heap_exhausted(args, limit)
  expect_identical(lapply(args, serialize, connection = NULL), before)
  expect_identical(judge_call(valid_request())$kind, "result")
})

test_that("an R error while argument values are reached leaks nothing", {
  # Reaching the values of a compact sequence of 2^50 values fails.
  args <- valid_request()
  args$x <- matrix(1L, 1000L, 1000L)
  args$completed <- compact_matrix(2^25, 2^25)
  before <- vector_cells_in_use()
  for (i in 1:3) {
    expect_error(call_routine(args), "cannot allocate vector", fixed = TRUE)
  }
  expect_lt(vector_cells_in_use() - before, 5e5)

  # A warm start's values are reached while the warm starts are parsed, when
  # the parse already holds storage outside R's heap: that is what would leak.
  # Observation 2 has no missing entries, so its warm start is returned as it
  # is and its values must be reached, whatever its shape.
  limit <- heap_limit()
  rows <- 4096L
  cols <- ceiling((limit$free_bytes + 2^20) / 8 / rows)
  args <- valid_request()
  args$conditional_cov <- list(NULL, compact_matrix(rows, cols))
  expect_heap_exhausted(args, limit)
})
