# A small valid request: two 2 x 3 observations, the first with entries 2 and
# 5 missing, the second complete. Arguments can be overridden by name.
valid_request <- function(...) {
  x <- rbind(c(1, NA, 3, 4, NaN, 6),
             c(1, 2, 3, 4, 5, 6))
  completed <- x
  completed[is.na(completed)] <- 0
  args <- list(
    x = x, nrow = 2L, ncol = 3L,
    mean = matrix(0, 2, 3),
    row_precision = matrix(c(2, 0.5, 0.5, 1), 2),
    col_precision = diag(c(1, 2, 3)),
    precision_multiplier = 1,
    completed = completed,
    conditional_cov = list(NULL, NULL),
    weights = c(1, 1),
    sweeps = 1L, blend = 1, update_moments = TRUE
  )
  overrides <- list(...)
  args[names(overrides)] <- overrides
  args
}

call_request <- function(args) do.call(mpem_moments_cpp, args)

# The condition a failing request raises.
request_error <- function(args) {
  tryCatch({
    call_request(args)
    NULL
  }, error = function(e) e)
}

random_spd <- function(size) {
  z <- matrix(rnorm(size * size), size)
  crossprod(z) + diag(size)
}
