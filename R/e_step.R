# Where the E-steps of a fit run. The E-step is exact: the observations are
# grouped by their pattern of missing entries, and each pattern's precision
# block is factorised once, which gives every observation of the pattern its
# conditional means and observed-data log-likelihood.
#
# The model, on standardised data: observation i (row i of the n x p matrix
# `rows`, p = a b, entry (r, c) in column r + (c - 1) a; data$rows
# standardised with `units`, see units.R) has mean
# vec(M_i) = t(B) %*% z_i, with z_i row i of the n x K `covariates` (the
# intercept-only model is one column of ones) and B the K x p `coefficients`,
# and the covariance scale * kronecker(col_cov, row_cov); with a finite `t_df`
# nu it is the multivariate t with that scale matrix (a gamma scale mixture:
# given u_i, normal with covariance scale * (...) / u_i).
#
# A runner (serial_runner(data, units, weights, covariates, a, b, threads)
# or cluster_runner(...), `data` from observation_rows()) keeps the data, and
# what the M-step needs from the latest E-step, where they are computed. Its
# functions:
#
#   e_step(params, distances = FALSE): the E-step under `params`, a list
#     with `coefficients`
#     (K x p), `row_precision`, `col_precision` (the inverses of the
#     normalised row_cov and col_cov), `scale` and, for the t, `t_df` (Inf or
#     absent for the normal model). Returns list(loglik, cross, gram,
#     mahalanobis, log_det):
#       loglik       the weighted observed-data log-likelihood of the model
#                    (normal or t), sum_i w_i loglik_i;
#       cross        sum_i w_i u_i z_i (xhat_i - m_i)', K x p, with xhat_i the
#                    completed row (missing entries replaced by their
#                    conditional means) and m_i the E-step's mean;
#       gram         sum_i w_i u_i z_i z_i', K x K;
#       mahalanobis  per observation, delta_i, the Mahalanobis distance of
#                    its observed entries under scale * (col_cov %x% row_cov);
#       log_det      per observation, the log-determinant of the covariance
#                    of its observed entries (0 when none is observed),
#     the last two possibly NULL unless `distances` asks for them,
#     where u_i = (nu + p_i) / (nu + delta_i) for the t (p_i the number of
#     observed entries; E[u_i | observed entries]) and 1 for the normal. With
#     them the log-likelihood of the t for any nu is
#       lgamma((nu + p_i) / 2) - lgamma(nu / 2) - p_i / 2 log(nu pi)
#         - log_det_i / 2 - (nu + p_i) / 2 log(1 + delta_i / nu).
#     So the weighted least-squares mean update is
#     B + solve(gram, cross).
#   side(precision, side): the M-step statistic of one side from the latest
#     E-step, about that E-step's means M_i, under the other side's
#     `precision` G: for side 0 (rows, G b x b)
#       sum_i w_i [u_i R_i G R_i' + sum_{k,j} C_i(k, j) G(c_k, c_j)
#                  e_{r_k} e_{r_j}']                               (a x a)
#     and for side 1 (columns, G a x a) the same with R_i' for R_i and rows
#     and columns swapped (b x b); R_i = Xhat_i - M_i and C_i the conditional
#     covariance of observation i's missing entries (positions (r_k, c_k)),
#     not multiplied by u_i (E[u x_M x_M' | observed] = u xhat xhat' + C).
#     About other means M_i + D_i with D_i = matrix(t(S) %*% z_i, a, b), S
#     the mean step solve(gram, cross), the statistic is this one less
#     mean_step_statistic(S, gram, G, a, b, side).
#   moments(params, keep_cov): under `params`, the parameters of the latest
#     E-step, in the data's units and the shape of `x`: the completed data
#     (observed entries bit for bit), the conditional standard deviations
#     (0 at observed entries) and, when `keep_cov`, the list of conditional
#     covariances of the missing entries (in the order of which(missing));
#     under the t those of the t's conditional distribution,
#     C_i (nu + delta_i) / (nu + p_i - 2).
#   close(): releases what the runner holds.
#
# exact_moments(rows, means, params, spread, keep_cov) is the same exact pass
# over any rows, with per-observation means (n x p, or 1 x p for all), for
# predict(), simulate() and vcov().
#
# The compiled passes run on `threads` threads (default_threads()); their
# results do not depend on the number.

serial_runner <- function(data, units, weights, covariates, a, b,
                          threads = default_threads()) {
  # the block standardises as it copies: on large n a standardised copy in
  # R would cost more in fresh memory than the fit's passes
  block <- new_block(data$rows, weights, covariates, a, b, threads, units)
  shortcuts <- e_step_shortcuts()
  # the side statistics from the second moment that the E-step accumulates
  # where that costs less than two side passes per EM step
  fused <- shortcuts && second_moment_extra_work(a, b) < 0
  moment <- NULL
  list(
    e_step = function(params, distances = FALSE) {
      summary <- block_e_step(block, params, distances || !shortcuts, fused)
      moment <<- summary$second_moment
      summary$second_moment <- NULL
      summary
    },
    side = function(precision, side) {
      if (fused) return(moment_side_statistic(moment, precision, side))
      exact_block_side_cpp(block, precision, side)
    },
    moments = function(params, keep_cov) {
      if (keep_cov) {
        return(moments_like_x(exact_moments(
          standardise_rows(data$rows, units),
          observation_means(covariates, params), params, units$spread, TRUE,
          threads), data, units))
      }
      exact_block_moments_cpp(block, data$rows, units$location,
                              units$spread, data$dim, data$dimnames)
    },
    close = function() exact_block_free_cpp(block)
  )
}

# The E-step's shortcuts (under the normal model, the observations without
# missing entries, and those of a shared missing pattern but its first,
# through their fixed moments; side statistics from the second moment
# accumulated in the E-step) agree with the plain path, which visits every
# observation in every pass, up to rounding.
# options(tulvane.plain_e_step = TRUE) turns them off, for the tests that
# compare the two.
e_step_shortcuts <- function() !isTRUE(getOption("tulvane.plain_e_step"))

# The observations of a fit, or of one worker's share of them, in compiled
# memory with what the M-step needs from their latest E-step; standardised
# with `units` on the way, unless they come standardised (NULL).
new_block <- function(rows, weights, covariates, a, b, threads,
                      units = NULL) {
  compiled_failures_as_errors(
    exact_block_new_cpp(rows, weights, covariates, a, b, threads = threads,
                        location = units$location %||% 0,
                        spread = units$spread %||% 1))
}

# Moments from exact_moments() of the standardised data$rows in the data's
# units and the shape of `x`.
moments_like_x <- function(moments, data, units) {
  moments$completed <- shape_like_x(
    unstandardise_completed(moments$completed, data$rows, units), data)
  moments$conditional_sd <- shape_like_x(moments$conditional_sd, data)
  moments
}

# The threads a compiled pass takes unless told otherwise: the cores
# available, or fewer where getOption("Ncpus") or OMP_THREAD_LIMIT say so.
default_threads <- function() {
  cores <- available_cores()
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  wanted <- suppressWarnings(as.integer(getOption("Ncpus", cores)))
  as.integer(max(1, min(c(cores, limit, wanted), na.rm = TRUE)))
}

# parallel::detectCores() runs a shell command on Linux, which takes half a
# millisecond or more: the count is taken once per session.
available_cores <- function() {
  if (is.null(session_cache$cores)) {
    session_cache$cores <- parallel::detectCores()
  }
  session_cache$cores
}

block_e_step <- function(block, params, distances = FALSE,
                         second_moment = FALSE) {
  compiled_failures_as_errors(
    exact_block_e_step_cpp(block, params$coefficients, params$row_precision,
                           params$col_precision, 1 / params$scale,
                           t_df(params), distances, second_moment))
}

t_df <- function(params) as.double(params$t_df %||% Inf)

# Each observation's mean as a row: the one row of the coefficients when
# every z_i is 1, else covariates %*% coefficients.
observation_means <- function(covariates, params) {
  if (ncol(covariates) == 1 && all(covariates == 1)) return(params$coefficients)
  covariates %*% params$coefficients
}

# sum_{k,l} gram[k, l] S_k G S_l' (side 0) or S_k' G S_l (side 1), with S_k
# row k of the K x p `step` as an a x b matrix: what moving every mean by its
# step takes off a side statistic (see the runners above). With
# gram = U'U, it is sum_j E_j G E_j' for the rows E_j of U %*% step
# (compiled: an EM step of a small fit takes it twice).
mean_step_statistic <- function(step, gram, precision, a, b, side) {
  .Call(`_TulvaneFit_mean_step_side`, step, gram, precision, a, b, side)
}

# The exact conditional moments of `rows` (standardised) with means `means`
# under `params`, in units whose entry k has standard deviation spread[k].
exact_moments <- function(rows, means, params, spread, keep_cov,
                          threads = default_threads()) {
  compiled_failures_as_errors(
    exact_moments_cpp(rows, params$a, params$b, means, params$row_precision,
                      params$col_precision, 1 / params$scale, t_df(params),
                      rep_len(as.double(spread), params$a * params$b),
                      keep_cov, threads = threads))
}

# The compiled passes' failures in the user's terms: a Cholesky factor that
# fails (their only domain error) means covariance estimates that are
# numerically singular; memory that cannot be had is an error of class
# "tulvane_memory_error" that says how much and what for. A time limit that
# passes during a pass is R's own error, in the user's call.
compiled_failures_as_errors <- function(expr) {
  # one handler: an E-step of microseconds pays for each one set up
  tryCatch(expr, error = function(e) {
    if (is_time_limit(e)) abort_time_limit(e)
    if (inherits(e, "std::domain_error")) {
      abort_fit(paste(
        "The precision of an observation's missing entries is numerically",
        "singular: the covariance estimates are nearly singular."))
    }
    if (inherits(e, "MemoryShortfall")) abort_memory(conditionMessage(e))
    if (inherits(e, "std::bad_alloc")) {
      abort_memory("The E-step could not allocate the memory it needs.")
    }
    stop(e)
  })
}

abort_memory <- function(message) {
  stop(structure(class = c("tulvane_memory_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# One block of consecutive observations per worker, each worker on one
# thread; block i stays on worker i with what the M-step needs, so that an
# iteration sends the workers only the parameters and receives scalars and
# the statistics, summed here in block order. The per-observation distances
# travel only when the caller asks for them (the t's profile of its degrees
# of freedom): at n = 100,000 they are 1.6 MB per E-step.
#
# An EM step takes one exchange where it can: the M-step needs the column
# statistic under the row precision it has just computed, which the workers
# cannot know, but every side statistic under any precision is a contraction
# of the p x p second moment of the completed residuals. Where computing and
# sending that costs less than a second exchange and a side pass
# (`exchange_seconds`, see cluster_exchange_seconds()), the workers return
# it with the E-step; otherwise the E-step's answers include the row
# statistic under the E-step's own column precision, the one the M-step asks
# for first, and the column statistic takes a second exchange. The final
# moments are computed here.
#
# A worker's error comes back as a value and is raised here with its class,
# so that the fit handles it as the serial fit would. An interruption while
# the workers are busy leaves their answers unread on the connections, where
# the next call on the cluster would take them for its own: then the blocks
# are not released (that would read the stale answers), and a cluster that
# outlives the fit (`user_cluster`) gets a warning that it needs replacing.
cluster_runner <- function(cl, blocks, data, units, weights, covariates, a,
                           b, user_cluster, exchange_seconds) {
  rows <- standardise_rows(data$rows, units)
  key <- basename(tempfile("mpem_fit_"))
  answers_pending <- FALSE
  on_workers <- function(tasks, fun, ...) {
    answers_pending <<- TRUE
    parts <- parallel::clusterApply(cl, tasks, worker_call, fun, ...)
    answers_pending <<- FALSE
    raise_worker_error(parts)
  }
  warn_if_answers_pending <- function() {
    if (answers_pending && user_cluster) warn_answers_pending("mpem_fit()")
  }
  # the fit can only close the runner once this function has returned it
  on.exit(warn_if_answers_pending())
  keys <- rep(list(key), length(blocks))
  on_workers(lapply(blocks, function(block) {
    list(key = key, rows = rows[block, , drop = FALSE],
         weights = weights[block],
         covariates = covariates[block, , drop = FALSE], a = a, b = b)
  }), worker_start)
  whole_moment <- second_moment_pays(max(lengths(blocks)), a, b,
                                     exchange_seconds)
  statistics <- NULL
  list(
    e_step = function(params, distances = FALSE) {
      # what the E-step reads, and no more: every byte is read 4 KB at a time
      needed <- params[c("coefficients", "row_precision", "col_precision",
                         "scale")]
      needed$t_df <- t_df(params)
      parts <- on_workers(keys, worker_e_step, needed, distances,
                          whole_moment)
      statistics <<- if (whole_moment) {
        list(moment = sum_parts(parts, "second_moment"))
      } else {
        list(precision = params$col_precision,
             row = sum_parts(parts, "row_statistic"))
      }
      list(loglik = sum(vapply(parts, `[[`, numeric(1), "loglik")),
           cross = sum_parts(parts, "cross"), gram = sum_parts(parts, "gram"),
           mahalanobis = unlist(lapply(parts, `[[`, "mahalanobis")),
           log_det = unlist(lapply(parts, `[[`, "log_det")))
    },
    side = function(precision, side) {
      if (whole_moment) {
        return(moment_side_statistic(statistics$moment, precision, side))
      }
      if (side == 0 && identical(precision, statistics$precision)) {
        return(statistics$row)
      }
      Reduce(`+`, on_workers(keys, worker_side, precision, side))
    },
    # shipping the conditional covariances back (23 MB for 200 observations
    # of 20 x 30 with a fifth missing) costs several E-steps: socket
    # connections read 4 KB at a time; one pass here costs one
    moments = function(params, keep_cov) {
      moments_like_x(exact_moments(rows, observation_means(covariates, params),
                                   params, units$spread, keep_cov),
                     data, units)
    },
    close = function() {
      if (answers_pending) return(warn_if_answers_pending())
      invisible(on_workers(keys, worker_close))
    }
  )
}

sum_parts <- function(parts, name) Reduce(`+`, lapply(parts, `[[`, name))

# Whether a worker of `largest` observations should return the second
# moment: its extra products and its p^2 doubles on the socket, against one
# exchange.
second_moment_pays <- function(largest, a, b, exchange_seconds) {
  extra <- largest * second_moment_extra_work(a, b) /
    multiply_adds_per_second + 8 * (a * b)^2 / socket_bytes_per_second
  extra < exchange_seconds
}

# Multiply-adds per observation of the second moment of the completed
# residuals in the E-step (p (p + 1) / 2), less those of the two side passes
# of an EM step that it saves (2 p (a + b)).
second_moment_extra_work <- function(a, b) {
  p <- a * b
  p * (p + 1) / 2 - 2 * p * (a + b)
}

# A side statistic (0 rows, 1 columns) under the other side's `precision`
# G from the second moment T of the completed residuals (p x p, entry (r, c)
# of an observation at r + (c - 1) a): the rows' is
# sum_{c, c'} G[c, c'] T[(r, c), (r', c')], the columns'
# sum_{r, r'} G[r, r'] T[(r, c), (r', c')].
moment_side_statistic <- function(moment, precision, side) {
  .Call(`_TulvaneFit_moment_side`, moment, precision, side)
}

# The blocks that live on this process when it is a worker, by fit.
worker_blocks <- new.env(parent = emptyenv())

worker_start <- function(task) {
  assign(task$key, new_block(task$rows, task$weights, task$covariates,
                             task$a, task$b, 1L),
         envir = worker_blocks)
  TRUE
}

worker_e_step <- function(key, params, distances, whole_moment) {
  block <- get(key, envir = worker_blocks)
  summary <- block_e_step(block, params, distances, whole_moment)
  if (!whole_moment) {
    summary$row_statistic <- exact_block_side_cpp(block, params$col_precision,
                                                  0L)
  }
  summary
}

worker_side <- function(key, precision, side) {
  exact_block_side_cpp(get(key, envir = worker_blocks), precision, side)
}

worker_close <- function(key) {
  if (exists(key, envir = worker_blocks, inherits = FALSE)) {
    exact_block_free_cpp(get(key, envir = worker_blocks))
    rm(list = key, envir = worker_blocks)
  }
  TRUE
}

# Rates of this kind of machine that weigh work against exchanges: what the
# E-step's products reach on one core at R's default compiler flags on
# small blocks, and what a socket connection carries, reading 4 KB at a
# time.
multiply_adds_per_second <- 5e8
socket_bytes_per_second <- 1e8

# Multiply-adds of one EM step's passes over the data (the E-step and the
# two side statistics), for weighing them against exchanges, to within a
# factor of a few: per observation p (a + b) each for the conditional means,
# the log-likelihood and the two side statistics, p K for the mean's
# statistics, and where entries are missing 2 m p for the conditional
# mean and some fixed cost (none of it for the observations that the
# blocks meet through their fixed moments, where p <= 8 (a + b): the
# complete ones when there are at least p, and those of a missing pattern
# but its first when p more share it); per distinct missing pattern its
# factor and inverse,
# m^3 / 4 at the rate of large blocks, or |R|^3 + |C|^3 for a rectangle of
# rows R by columns C, and some fixed cost. Patterns are told apart by a
# weighted count of their entries, which can only merge two by rounding.
e_step_work <- function(missing, a, b, covariate_count) {
  p <- a * b
  counts <- rowSums(missing)
  key <- missing %*% ((seq_len(p) * 0.6180339887498949) %% 1)
  first <- !duplicated(key)
  distinct <- missing[first & counts > 0, , drop = FALSE]
  hit <- function(lines, index) {
    rowSums(matrix(vapply(lines, function(line) {
      rowSums(distinct[, index(line), drop = FALSE]) > 0
    }, logical(nrow(distinct))), nrow(distinct)))
  }
  rows_hit <- hit(seq_len(a), function(r) r + a * (seq_len(b) - 1))
  cols_hit <- hit(seq_len(b), function(c) (c - 1) * a + seq_len(a))
  m <- rowSums(distinct)
  factors <- ifelse(m == rows_hit * cols_hit, rows_hit^3 + cols_hit^3,
                    m^3 / 4)
  pattern <- match(key, key[first])
  sharing <- tabulate(pattern)[pattern]
  by_moments <- p <= 8 * (a + b) &
    (ifelse(counts == 0, sharing >= p, sharing - 1 >= p & !first))
  visited <- !by_moments
  sum(visited) * p * (4 * (a + b) + covariate_count) +
    sum((2 * counts * p + 500)[counts > 0 & visited]) + sum(factors + 4000)
}

# A function(workers, exchange_seconds) for check_cluster(): whether that
# many workers on one thread each, exchanging twice per EM step, finish its
# passes sooner than this process on `threads` threads (taken only where a
# pass is large enough, as the compiled passes do); if not, a message of
# class "tulvane_cluster_message" says that the fit runs here.
workers_pay_for <- function(missing, a, b, covariate_count, threads, call) {
  work <- e_step_work(missing, a, b, covariate_count)
  function(workers, exchange_seconds) {
    here <- work / multiply_adds_per_second /
      (if (work > 5e6) threads else 1)
    there <- work / multiply_adds_per_second / workers + 2 * exchange_seconds
    if (there < here) return(TRUE)
    inform_classed("tulvane_cluster_message", sprintf(paste(
      "mpem_fit() fits without `cl`: an EM step's passes over these data",
      "take about %.3g ms on %s here, and %d workers, exchanging",
      "twice per step at %.3g ms each, would not finish them sooner."),
      1000 * here, if (here == work / multiply_adds_per_second) "one thread"
      else sprintf("%d threads", threads), workers, 1000 * exchange_seconds),
      call)
    FALSE
  }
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
