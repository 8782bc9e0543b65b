# The EM iterations of a fit, on standardised data (see units.R).
#
# `setup` holds what stays fixed during a fit: a, b, the total weight, the
# weighted count of observed entries, the ridge, the two structures, the
# shift that takes the log-likelihood back to the data's units, and the clock
# of the parts of the fit.

# The parameters in the form the steps use: the K x (a b) coefficients of
# the means (see mean_model.R; the mean itself, as one row, when it has no
# covariates), the covariances normalised to diagonals that average 1, the
# scale, the precisions and log-determinants. `row_cov` and `col_cov` may
# come unnormalised: only their product counts.
model_parameters <- function(coefficients, row_cov, col_cov, iteration = 0) {
  joined_parameters(coefficients, side_parameters(row_cov, "row", iteration),
                    side_parameters(col_cov, "column", iteration), iteration)
}

# One side's covariance normalised, its size, precision and log-determinant
# (compiled: the arithmetic of sum(diag()), chol() and chol2inv(), which a
# small fit repeats dozens of times). A covariance whose whole diagonal is
# negative (an extrapolation can flip it) keeps its sign, and is refused.
side_parameters <- function(cov, which, iteration) {
  side <- .Call(`_TulvaneFit_side_parameters`, cov)
  if (is.null(side)) {
    abort_fit(sprintf(paste(
      "The %s covariance estimate is not positive definite (iteration %d):",
      "the data carry too little information about it. A structured",
      "`%s_structure` or `ridge` > 0 gives a fit that exists."), which,
      iteration, side_prefix(which)))
  }
  side
}

joined_parameters <- function(coefficients, row, col, iteration) {
  scale <- row$size * col$size
  if (!(is.finite(scale) && scale > 0 && is.finite(1 / scale))) {
    abort_fit(sprintf(paste(
      "The scale estimate is %g at iteration %d: the observations carry too",
      "little information about the covariance. A structured",
      "`row_structure`/`col_structure` or `ridge` > 0 gives a fit that",
      "exists."), scale, iteration))
  }
  a <- nrow(row$cov)
  list(a = a, b = nrow(col$cov),
       coefficients = matrix(coefficients, ncol = a * nrow(col$cov)),
       row_cov = row$cov, col_cov = col$cov, scale = scale,
       row_precision = row$precision, col_precision = col$precision,
       row_log_det = row$log_det, col_log_det = col$log_det)
}

abort_fit <- function(message) {
  stop(structure(class = c("tulvane_fit_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# Means of the observed entries (an entry never observed takes the mean of
# its row); a diagonal row covariance from the variances of the observed
# entries in each row about their entry means, and a diagonal column
# covariance from those of each column after dividing each row by its
# standard deviation. From entry_statistics(), in standardised units.
initial_parameters <- function(entries, units, a, b) {
  observed <- entries$count > 0
  mean <- matrix(0, a, b)
  mean[observed] <- ((entries$mean - units$location) / units$spread)[observed]
  squares <- matrix(entries$squares / units$spread^2, a, b)
  count <- matrix(entries$count, a, b)
  unobserved <- count == 0
  if (any(unobserved)) {
    row_mean <- rowSums(count * ifelse(unobserved, 0, mean)) / rowSums(count)
    mean[unobserved] <- row_mean[row(count)[unobserved]]
  }
  variance <- function(squares, count) {
    value <- squares / count
    value[!(is.finite(value) & value > 0)] <- 1
    value
  }
  row_var <- variance(rowSums(squares), rowSums(count))
  col_var <- variance(colSums(squares / row_var), colSums(count))
  model_parameters(as.vector(mean), diag(row_var, a), diag(col_var, b))
}

# The penalty of a ridge nu: an inverse-Wishart-type prior on the covariance
# Sigma = scale * (col_cov %x% row_cov) of the standardised data,
#   -(nu / 2) * (log|Sigma| + tr(Sigma^-1)),
# whose conditional maximisation over either side stays in closed form.
ridge_penalty <- function(params, setup) {
  if (setup$ridge == 0) return(0)
  a <- params$a
  b <- params$b
  -setup$ridge / 2 * (a * b * log(params$scale) + b * params$row_log_det +
                        a * params$col_log_det +
                        sum(diag(params$row_precision)) *
                        sum(diag(params$col_precision)) / params$scale)
}

# Seconds spent in each part of a fit, kept in an environment so that every
# step can add to it.
new_clock <- function() {
  clock <- new.env(parent = emptyenv())
  clock$seconds <- c(e_step = 0, m_step = 0)
  clock
}

timed <- function(clock, part, expr) {
  started <- wall_seconds()
  on.exit(clock$seconds[[part]] <- clock$seconds[[part]] + wall_seconds() -
            started)
  expr
}

# Elapsed seconds since a fixed time: a third of what proc.time() costs,
# which a fit of milliseconds calls dozens of times.
wall_seconds <- function() unclass(Sys.time())

# The E-step at `params`, with the t's degrees of freedom (see
# e_step_with_df()): the runner keeps what the M-step needs.
evaluate <- function(runner, params, setup) {
  step <- timed(setup$clock, "e_step", e_step_with_df(runner, params, setup))
  params <- step$params
  summary <- step$summary
  if (!is.finite(summary$loglik)) {
    abort_fit(paste(
      "The log-likelihood is not a finite number at the current estimates:",
      "the observations lie too far from them in the units of the",
      "covariance estimates, which the data cannot pin down."))
  }
  list(params = params, cross = summary$cross, gram = summary$gram,
       loglik = summary$loglik,
       objective = summary$loglik + ridge_penalty(params, setup))
}

# The conditional maximisation steps after the E-step of `state`, whose
# statistics the runner holds: the mean; the row covariance given the column
# covariance; the column covariance (with the scale) given the new row
# covariance. The runner gives each side's statistic about the E-step's mean
# M0; about the new mean M it is that less W (M - M0) G (M - M0)' (see
# mean_step_statistic()), since the weighted residuals about M0 sum to
# W (M - M0). With R_i the completed residual about M and Q, P the
# precisions,
#   row statistic  sum_i w_i E[R_i Q R_i'] + nu tr(Q) I,  count b (W + nu),
#   column statistic  sum_i w_i E[R_i' P R_i] + nu tr(P) I,  count a (W + nu),
# and each side's structure maximises -(count/2) log|C| - tr(C^-1 S) / 2.
m_step <- function(runner, state, setup, iteration) {
  timed(setup$clock, "m_step", conditional_maximisation(runner, state, setup,
                                                        iteration))
}

conditional_maximisation <- function(runner, state, setup, iteration) {
  params <- state$params
  a <- setup$a
  b <- setup$b
  nu <- setup$ridge
  count <- setup$total_weight + nu
  coefficients <- params$coefficients + solve(state$gram, state$cross)
  if (!is.null(setup$designs)) {
    coefficients <- restricted_coefficients(coefficients, setup$designs,
                                            params)
  }
  step <- coefficients - params$coefficients
  about_mean <- function(precision, side) {
    shift <- if (is.null(setup$designs)) {
      # the least-squares step, whose cross terms are twice its own part
      mean_step_statistic(step, state$gram, precision, a, b, side)
    } else {
      mean_shift_statistic(step, state, precision, a, b, side)
    }
    statistic <- runner$side(precision, side) - shift
    if (nu == 0) return(statistic)
    statistic + diag(nu * sum(diag(precision)), nrow(statistic))
  }
  row_statistic <- about_mean(params$col_precision, 0L)
  row_cov <- structure_update(row_statistic, b * count, setup$row_structure,
                              params$row_cov)
  # the row covariance's size goes into the column step's scale
  row <- side_parameters(row_cov, "row", iteration)
  row$size <- 1
  col_statistic <- about_mean(row$precision, 1L)
  col_cov <- structure_update(col_statistic, a * count, setup$col_structure,
                              params$col_cov)
  joined_parameters(coefficients, row,
                    side_parameters(col_cov, "column", iteration), iteration)
}

# What moving the means by the K x (a b) `step` S takes off a side statistic
# about the E-step's means. With the rows S_k and C_k of S and of the
# E-step's cross-products as a x b matrices, the rows' statistic about
# M_i + D_i is the one about M_i less
#   sum_k (S_k G C_k' + C_k G S_k') - sum_kl gram_kl S_k G S_l'
# (the columns' with every matrix transposed). For the least-squares step
# S = gram^-1 C the first sum is twice the second; a step restricted to
# designs is not that step.
mean_shift_statistic <- function(step, state, precision, a, b, side) {
  cross_terms <- 0
  for (k in seq_len(nrow(step))) {
    s <- matrix(step[k, ], a, b)
    c <- matrix(state$cross[k, ], a, b)
    term <- if (side == 0) s %*% precision %*% t(c) else
      t(s) %*% precision %*% c
    cross_terms <- cross_terms + term + t(term)
  }
  cross_terms - mean_step_statistic(step, state$gram, precision, a, b, side)
}

# One iteration of squared extrapolation (SQUAREM, scheme 3) on the vector of
# the mean, scale * row covariance and the normalised column covariance: two
# EM steps give the step r and its change v, the extrapolated point
# theta0 - 2 alpha r + alpha^2 v is moved on by one EM step, and kept only if
# its objective is at least that after the first EM step; otherwise the
# second EM step is taken. The objective therefore never decreases. The
# largest step length grows while extrapolations succeed at it.
squarem_step <- function(runner, state, setup, iteration, step_max, tol) {
  params1 <- m_step(runner, state, setup, iteration)
  state1 <- evaluate(runner, params1, setup)
  # an EM step that already meets the convergence test ends the fit there
  if (abs(state1$objective - state$objective) / setup$observed_weight <= tol) {
    return(list(state = state1, step_max = step_max, evaluations = 1))
  }
  params2 <- m_step(runner, state1, setup, iteration)
  theta0 <- parameter_vector(state$params)
  r <- parameter_vector(params1) - theta0
  v <- parameter_vector(params2) - parameter_vector(params1) - r
  # a step length that over- or underflows (from a start far off in scale)
  # falls back to the plain EM step
  ratio <- sum(r^2) / sum(v^2)
  alpha <- if (is.finite(ratio) && ratio > 0) -sqrt(ratio) else -1
  alpha <- max(-step_max, min(-1, alpha))
  extrapolated <- tryCatch(
    parameters_from_vector(theta0 - 2 * alpha * r + alpha^2 * v, setup,
                           iteration),
    tulvane_fit_error = function(e) NULL)
  if (!is.null(extrapolated)) {
    moved <- tryCatch({
      state_x <- evaluate(runner, extrapolated, setup)
      evaluate(runner, m_step(runner, state_x, setup, iteration), setup)
    }, tulvane_fit_error = function(e) NULL)
    if (!is.null(moved) && moved$objective >= state1$objective) {
      if (alpha == -step_max) step_max <- 4 * step_max
      return(list(state = moved, step_max = step_max, evaluations = 3))
    }
  }
  if (alpha == -step_max) step_max <- max(1, step_max / 4)
  list(state = evaluate(runner, params2, setup), step_max = step_max,
       evaluations = if (is.null(extrapolated)) 2 else 4)
}

parameter_vector <- function(params) {
  c(params$coefficients, params$scale * params$row_cov, params$col_cov)
}

parameters_from_vector <- function(theta, setup, iteration) {
  a <- setup$a
  b <- setup$b
  means <- length(theta) - a * a - b * b
  model_parameters(theta[seq_len(means)],
                   matrix(theta[means + seq_len(a * a)], a, a),
                   matrix(theta[means + a * a + seq_len(b * b)], b, b),
                   iteration)
}

# Stops when a covariance estimate is on its way to singularity: there the
# log-likelihood grows without bound and the estimates mean nothing.
check_not_singular <- function(params, iteration, setup) {
  check_variances_not_collapsing(params, iteration, setup)
  conditions <- c(row = 1, column = 1)
  for (side in c("row", "column")) {
    prefix <- side_prefix(side)
    argument <- paste0(prefix, "_structure")
    condition <- correlation_condition(params, prefix, 1e-6)
    conditions[[side]] <- condition
    if (condition < 1e-12) {
      abort_fit(sprintf(paste(
        "The %s covariance estimate is becoming singular (reciprocal",
        "condition number %.2g at iteration %d): the log-likelihood grows",
        "without bound along it, so there is no maximum-likelihood estimate.",
        "A structured `%s` or `ridge` > 0 gives a fit that exists."),
        side, condition, iteration, argument))
    }
    bound <- structure_bound(params[[paste0(prefix, "_cov")]],
                             setup[[argument]])
    if (!is.null(bound)) {
      abort_fit(sprintf(paste(
        "The %s correlation reached the edge of its range (%s, at iteration",
        "%d): the",
        "%ss are (nearly) perfectly correlated, the log-likelihood grows",
        "towards the bound, and there is no maximum-likelihood estimate",
        "inside it. A `%s` that allows this correlation, or `ridge` > 0,",
        "gives a fit that exists."), side, bound, iteration, side, argument))
    }
  }
  # the E-step meets both sides at once, and the covariance of an
  # observation has the product of their conditions: below 1e-15, rounding
  # alone moved the log-likelihood of small fits by whole units from one
  # EM step to the next, where no step can be told to climb
  together <- prod(conditions)
  if (together < 1e-15) {
    abort_fit(sprintf(paste(
      "The covariance of the observations is becoming singular (reciprocal",
      "condition number %.2g in correlation form, the row and column",
      "covariances' together, at iteration %d): the likelihood may have no",
      "maximum there, and cannot be computed to the accuracy the fit needs.",
      "Simpler structures (`row_structure`, `col_structure`) or `ridge` > 0",
      "give a fit that exists."), together, iteration))
  }
}

# How the parameters and arguments of a side ("row" or "column") are named.
side_prefix <- function(side) if (side == "row") "row" else "col"

# The reciprocal condition number of a side's covariance in correlation form
# (which a change of units of a row or column cannot move): exact where it
# is certainly above `level`, rcond()'s estimate below.
correlation_condition <- function(params, prefix, level) {
  cov <- params[[paste0(prefix, "_cov")]]
  exact <- exact_condition(cov, params[[paste0(prefix, "_precision")]])
  if (is.finite(exact) && exact >= 2 * level) return(exact)
  rcond(stats::cov2cor(cov))
}

# The reciprocal 1-norm condition number of the correlations R of `cov`
# from its inverse `precision`: with D the standard deviations,
# R = D^-1 cov D^-1 and R^-1 = D precision D give it exactly, as far as
# `precision` is accurate; rcond()'s estimate of the norm of the inverse is
# never above the norm itself, and a twofold margin over a level covers the
# rounding of both inverses.
exact_condition <- function(cov, precision) {
  sd <- sqrt(diag(cov))
  norm <- max(colSums(abs(cov) / sd) / sd)
  inverse_norm <- max(colSums(abs(precision) * sd) * sd)
  1 / (norm * inverse_norm)
}

# A covariance D R D is singular when its correlations R are or when a
# variance in D vanishes. The correlations are judged above; an entry's
# variance is judged against that entry's own spread in the data, measured
# robustly (see robust_entry_variance()), so that neither the units nor a
# gross outlier, which the t down-weights, can make an estimate look small:
# below 1e-12 of that spread it is on its way to 0, where the log-likelihood
# grows without bound. Estimates above 1e-6 of the data's pooled variance (1
# in the standardised units the fit works in) are taken as far from that,
# which spares a fit the spreads' pass over the data.
check_variances_not_collapsing <- function(params, iteration, setup) {
  fitted <- params$scale * outer(diag(params$row_cov), diag(params$col_cov))
  if (min(fitted) >= 1e-6) return(invisible())
  ratio <- as.vector(fitted) / setup$entry_variance()
  if (min(ratio) >= 1e-12) return(invisible())
  t_family <- is.finite(params$t_df)
  if (t_family && max(ratio) < 1e-6) {
    abort_fit(t_scale_collapse_message(params$t_df, iteration, setup))
  }
  shape <- setup$shape
  label <- entry_names(matrix(0, shape$a, shape$b,
                              dimnames = shape$dimnames))[which.min(ratio)]
  abort_fit(sprintf(paste(
    "The variance of entry %s is collapsing (its estimate is %.2g of the",
    "data's spread for it at iteration %d): the log-likelihood grows",
    "without bound as it falls, so there is no maximum-likelihood estimate.",
    "The entry barely varies in the data%s; a structure that ties the",
    "variances together, or `ridge` > 0, gives a fit that exists."),
    label, min(ratio), iteration,
    if (t_family) ", or takes one value in most observations" else ""))
}

# A function that gives, from its first call on, each entry's spread in the
# standardised units: the squared median absolute deviation about the
# median (scaled to the variance of a normal) of its values in the
# observations of positive weight, which a few gross outliers cannot
# inflate; 1, the pooled variance, where more than half of them are alike.
robust_entry_variance <- function(rows, weights, units) {
  variance <- NULL
  function() {
    if (is.null(variance)) {
      standardised <- standardise_rows(rows[weights > 0, , drop = FALSE],
                                       units)
      variance <<- apply(standardised, 2, stats::mad, na.rm = TRUE)^2
      variance[is.na(variance) | !(variance > 0)] <<- 1
    }
    variance
  }
}

# A converged fit whose covariance is nearly singular in correlation form
# (which the units of the rows and columns cannot move) lies near the
# boundary, where the likelihood may have no maximum and imputations have
# been seen to go far off (held-out errors twice those of imputing the mean
# below 1e-3). A structure's correlation parameter near its bound, an AR(1)
# or compound-symmetry correlation near 1, shows here too. A fixed
# covariance, or a correlation held at a value (as profiles do), is given,
# not estimated.
warn_near_boundary <- function(params, setup, call) {
  for (side in c("row", "column")) {
    prefix <- side_prefix(side)
    structure <- setup[[paste0(prefix, "_structure")]]
    if (structure$type == "fixed" || !is.null(structure$rho)) next
    condition <- correlation_condition(params, prefix, 1e-3)
    if (condition < 1e-3) {
      warn_classed("tulvane_fit_warning", sprintf(paste(
        "The %s covariance estimate is nearly singular (reciprocal condition",
        "number %.2g in correlation form): the fit is near the boundary,",
        "where the likelihood may have no maximum, and its imputations can",
        "be far off. A structured `%s` or `ridge` > 0 gives a fit that",
        "exists."), side, condition, paste0(prefix, "_structure")), call)
    }
  }
}

# The iterations from `params`. Convergence: the change of the objective per
# observed entry (a measure that a change of units cannot move) is at most
# `tol`.
run_em <- function(runner, params, setup, control) {
  bar <- start_progress("mpem_fit()")
  state <- evaluate(runner, params, setup)
  objective <- loglik <- numeric(control$max_iter)
  step_max <- 1
  evaluations <- 1
  converged <- FALSE
  iteration <- 0
  change <- NA_real_
  for (iteration in seq_len(control$max_iter)) {
    previous <- state
    if (control$accelerate) {
      step <- squarem_step(runner, state, setup, iteration, step_max,
                           control$tol)
      state <- step$state
      step_max <- step$step_max
      evaluations <- evaluations + step$evaluations
    } else {
      state <- evaluate(runner, m_step(runner, state, setup, iteration),
                        setup)
      evaluations <- evaluations + 1
    }
    check_not_singular(state$params, iteration, setup)
    objective[iteration] <- state$objective
    loglik[iteration] <- state$loglik
    change <- (state$objective - previous$objective) / setup$observed_weight
    update_progress(bar, iteration_status(iteration, change, control$tol))
    if (control$verbose) {
      message(sprintf(
        "iteration %4d  log-likelihood %.10g  change per observed entry %10.3e",
        iteration, state$loglik - setup$loglik_shift, change))
    }
    if (abs(change) <= control$tol) {
      converged <- TRUE
      break
    }
  }
  list(state = state, objective = objective[seq_len(iteration)],
       loglik = loglik[seq_len(iteration)], iterations = iteration,
       evaluations = evaluations, converged = converged, change = change)
}
