# Where the E-steps of a fit run. Both runners keep the completed data and
# the conditional covariances between iterations (the warm start of the next
# E-step) and offer the same operations:
#   e_step(params): the routine under `params`, warm-started; returns the
#     completed rows and the row correction;
#   col_correction(params, row_precision): the column correction of the
#     current conditional covariances, weighted by `row_precision`;
#   conditional_cov(): the current conditional covariances;
#   close(): releases what the runner holds.

serial_runner <- function(rows, completed, weights, sweeps) {
  block <- new_block(rows, completed, weights, sweeps)
  list(
    e_step = function(params) {
      moments <- block_moments(block, params)
      block$completed <<- moments$completed
      block$conditional_cov <<- moments$conditional_cov
      moments[c("completed", "row_correction")]
    },
    col_correction = function(params, row_precision) {
      block_correction(block, params, row_precision)
    },
    conditional_cov = function() block$conditional_cov,
    close = function() invisible(NULL)
  )
}

# Observations with their completed data and conditional covariances, all of
# a fit's or one worker's share of them.
new_block <- function(rows, completed, weights, sweeps) {
  list(rows = rows, completed = completed,
       conditional_cov = vector("list", nrow(rows)), weights = weights,
       sweeps = sweeps)
}

# The routine under `params`, warm-started with the block's moments.
block_moments <- function(block, params) {
  mpem_moments_cpp(block$rows, params$a, params$b, params$mean,
                   params$row_precision, params$col_precision,
                   1 / params$scale, block$completed, block$conditional_cov,
                   block$weights, block$sweeps, 1, TRUE)
}

# The column correction of the block's covariances under `row_precision`.
block_correction <- function(block, params, row_precision) {
  mpem_moments_cpp(block$rows, params$a, params$b, params$mean, row_precision,
                   params$col_precision, 1, block$completed,
                   block$conditional_cov, block$weights, 1, 1,
                   FALSE)$col_correction
}

# One block of consecutive observations per worker; block i stays on worker
# i, which keeps its completed rows and covariances, so that an iteration
# sends the workers only the parameters and receives the completed rows and
# the corrections, whose sums are formed here in block order.
cluster_runner <- function(cl, blocks, rows, completed, weights, sweeps) {
  key <- basename(tempfile("mpem_fit_"))
  on_workers <- function(fun, ...) {
    parallel::clusterApply(cl, rep(list(key), length(blocks)), fun, ...)
  }
  parallel::clusterApply(cl, lapply(blocks, function(block) {
    list(key = key, rows = rows[block, , drop = FALSE],
         completed = completed[block, , drop = FALSE],
         weights = weights[block], sweeps = sweeps)
  }), worker_start)
  list(
    e_step = function(params) {
      parts <- on_workers(worker_e_step, params)
      list(completed = do.call(rbind, lapply(parts, `[[`, "completed")),
           row_correction = Reduce(`+`, lapply(parts, `[[`, "row_correction")))
    },
    col_correction = function(params, row_precision) {
      Reduce(`+`, on_workers(worker_col_correction, params, row_precision))
    },
    conditional_cov = function() do.call(c, on_workers(worker_conditional_cov)),
    close = function() invisible(on_workers(worker_close))
  )
}

# The blocks that live on this process when it is a worker, by fit.
worker_blocks <- new.env(parent = emptyenv())

worker_start <- function(task) {
  assign(task$key, new_block(task$rows, task$completed, task$weights,
                             task$sweeps), envir = worker_blocks)
  TRUE
}

worker_e_step <- function(key, params) {
  block <- get(key, envir = worker_blocks)
  moments <- block_moments(block, params)
  block$completed <- moments$completed
  block$conditional_cov <- moments$conditional_cov
  assign(key, block, envir = worker_blocks)
  moments[c("completed", "row_correction")]
}

worker_col_correction <- function(key, params, row_precision) {
  block_correction(get(key, envir = worker_blocks), params, row_precision)
}

worker_conditional_cov <- function(key) {
  get(key, envir = worker_blocks)$conditional_cov
}

worker_close <- function(key) {
  if (exists(key, envir = worker_blocks, inherits = FALSE)) {
    rm(list = key, envir = worker_blocks)
  }
  TRUE
}

# Consecutive observations in at most `workers` blocks of about equal work:
# an observation with m missing entries costs about m * entries + m^3.
observation_blocks <- function(missing_counts, entries, workers) {
  if (length(missing_counts) == 0) return(list())
  cost <- 1 + missing_counts * entries + missing_counts^3
  middle <- cumsum(cost) - cost / 2
  block <- pmin(workers, floor(workers * middle / sum(cost)) + 1)
  unname(split(seq_along(missing_counts), block))
}
