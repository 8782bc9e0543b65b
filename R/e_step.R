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
