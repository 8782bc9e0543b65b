# Where the E-steps of a fit run. The E-step is exact: each observation's
# missing entries get their conditional means and covariance from one
# Cholesky factor of the precision of its missing block, which also gives its
# observed-data log-likelihood. Both runners keep the last E-step's moments
# where they were computed and offer the same operations:
#   e_step(params): the E-step under `params`; returns the weighted
#     log-likelihood, the weighted sum of the completed rows and the row
#     statistic about the mean of `params` (see m_step());
#   side(center, precision, side): the M-step statistic of one side (0 rows,
#     1 columns) from the last E-step's moments;
#   moments(params, variance): the completed rows, conditional covariances
#     and standard deviations (in units whose variance is `variance` times
#     the standardised one) and per-observation log-likelihoods under
#     `params`, the estimates of the last E-step;
#   close(): releases what the runner holds.

serial_runner <- function(rows, weights, a, b) {
  block <- new_block(rows, weights, a, b)
  list(
    e_step = function(params) block_e_step(block, params),
    side = function(center, precision, side) {
      exact_block_side_cpp(block, center, precision, side)
    },
    moments = function(params, variance) {
      exact_block_moments_cpp(block, variance)
    },
    close = function() exact_block_free_cpp(block)
  )
}

# The observations of a fit, or of one worker's share of them, in compiled
# memory with the moments of their latest E-step.
new_block <- function(rows, weights, a, b) {
  exact_block_new_cpp(rows, weights, a, b)
}

block_e_step <- function(block, params) {
  not_positive_definite_as_fit_error(
    exact_block_e_step_cpp(block, params$mean, params$row_precision,
                           params$col_precision, 1 / params$scale))
}

# The exact conditional moments of `rows` (standardised) under `params`, the
# covariances and standard deviations in units whose variance is `variance`
# times the standardised one.
exact_moments <- function(rows, params, variance) {
  not_positive_definite_as_fit_error(
    exact_moments_cpp(rows, params$a, params$b, params$mean,
                      params$row_precision, params$col_precision,
                      1 / params$scale, variance))
}

# A Cholesky factor that fails in the compiled pass (its only domain error)
# means covariance estimates that are numerically singular.
not_positive_definite_as_fit_error <- function(expr) {
  tryCatch(expr, "std::domain_error" = function(e) {
    abort_fit(paste(
      "The precision of an observation's missing entries is numerically",
      "singular: the covariance estimates are nearly singular."))
  })
}

# One block of consecutive observations per worker; block i stays on worker
# i with its moments, so that an iteration sends the workers only the
# parameters and receives scalars, one weighted row sum and the a x a and
# b x b statistics, summed here in block order: two round trips per EM step.
# The final moments are computed here.
#
# A worker's error comes back as a value and is raised here with its class,
# so that the fit handles it as the serial fit would. An interruption while
# the workers are busy leaves their answers unread on the connections, where
# the next call on the cluster would take them for its own: then the blocks
# are not released (that would read the stale answers), and a cluster that
# outlives the fit (`user_cluster`) gets a warning that it needs replacing.
cluster_runner <- function(cl, blocks, rows, weights, a, b, user_cluster) {
  key <- basename(tempfile("mpem_fit_"))
  answers_pending <- FALSE
  on_workers <- function(tasks, fun, ...) {
    answers_pending <<- TRUE
    parts <- parallel::clusterApply(cl, tasks, worker_call, fun, ...)
    answers_pending <<- FALSE
    raise_worker_error(parts)
  }
  warn_if_answers_pending <- function() {
    if (answers_pending && user_cluster) {
      warn_classed("tulvane_cluster_warning", paste(
        "mpem_fit() stopped while its workers were busy: their answers are",
        "still waiting on the connections of `cl`, and the next call on it",
        "would read them as its own. Replace the cluster:",
        "parallel::stopCluster(cl), then make a new one."), NULL)
    }
  }
  # the fit can only close the runner once this function has returned it
  on.exit(warn_if_answers_pending())
  keys <- rep(list(key), length(blocks))
  on_workers(lapply(blocks, function(block) {
    list(key = key, rows = rows[block, , drop = FALSE],
         weights = weights[block], a = a, b = b)
  }), worker_start)
  list(
    e_step = function(params) {
      # what the E-step reads, and no more: every byte is read 4 KB at a time
      needed <- params[c("mean", "row_precision", "col_precision", "scale")]
      parts <- on_workers(keys, worker_e_step, needed)
      list(loglik = sum(vapply(parts, `[[`, numeric(1), "loglik")),
           total = Reduce(`+`, lapply(parts, `[[`, "total")),
           row_statistic = Reduce(`+`, lapply(parts, `[[`, "row_statistic")))
    },
    side = function(center, precision, side) {
      Reduce(`+`, on_workers(keys, worker_side, center, precision, side))
    },
    # shipping the conditional covariances back (23 MB for 200 observations
    # of 20 x 30 with a fifth missing) costs several E-steps: socket
    # connections read 4 KB at a time; one pass here costs one
    moments = function(params, variance) exact_moments(rows, params, variance),
    close = function() {
      if (answers_pending) return(warn_if_answers_pending())
      invisible(on_workers(keys, worker_close))
    }
  )
}

# The blocks that live on this process when it is a worker, by fit.
worker_blocks <- new.env(parent = emptyenv())

worker_start <- function(task) {
  assign(task$key, new_block(task$rows, task$weights, task$a, task$b),
         envir = worker_blocks)
  TRUE
}

worker_e_step <- function(key, params) {
  block_e_step(get(key, envir = worker_blocks), params)
}

worker_side <- function(key, center, precision, side) {
  exact_block_side_cpp(get(key, envir = worker_blocks), center, precision,
                       side)
}

worker_close <- function(key) {
  if (exists(key, envir = worker_blocks, inherits = FALSE)) {
    exact_block_free_cpp(get(key, envir = worker_blocks))
    rm(list = key, envir = worker_blocks)
  }
  TRUE
}

# Consecutive observations in at most `workers` blocks of about equal work:
# an observation with m missing entries costs about m^3 / 3 for its Cholesky
# factor and inverse plus entries * (a + b) for its products.
observation_blocks <- function(missing_counts, entries, workers) {
  if (length(missing_counts) == 0) return(list())
  cost <- entries * (1 + sqrt(entries)) + missing_counts^3
  middle <- cumsum(cost) - cost / 2
  block <- pmin(workers, floor(workers * middle / sum(cost)) + 1)
  unname(split(seq_along(missing_counts), block))
}
