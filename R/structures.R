# Structured row and column covariances. A structure is a family of
# covariances closed under positive multiples; the M-step maximises, over the
# family,
#   f(A) = -(count / 2) log|A| - (1 / 2) tr(A^-1 S),
# where S is the expected cross-product statistic of that side and count the
# number of vectors it sums (b * total weight for the rows, a * total weight
# for the columns). The family's own size parameter absorbs the scale, which
# model_parameters() splits off afterwards.

structure_types <- c("unstructured", "diagonal", "identity", "cs", "ar1",
                     "csh", "ar1h", "toeplitz")

# `value`: one of structure_types (partially matched), or a fixed covariance
# known up to its size, stored normalised to a diagonal averaging 1.
check_structure <- function(value, argument, order, call) {
  # the package's own refits pass structures as they were fitted
  if (inherits(value, "tulvane_structure") && value$order == order) {
    return(value)
  }
  if (is.numeric(value) && length(dim(value)) == 2) {
    fixed <- check_precision(value, argument, order, call)
    fixed <- (fixed + t(fixed)) / 2
    condition <- rcond(stats::cov2cor(fixed))
    if (condition < 1e-12) {
      abort_argument(argument, paste(
        "a fixed covariance whose correlations are not numerically singular",
        "(reciprocal condition number in correlation form at least 1e-12)"),
        sprintf("one with %.2g", condition), call)
    }
    return(new_structure("fixed", order, fixed / mean(diag(fixed))))
  }
  type <- if (is.character(value) && length(value) == 1 && !is.na(value)) {
    structure_types[pmatch(value, structure_types)]
  }
  if (length(type) != 1 || is.na(type)) {
    abort_argument(argument, sprintf(paste(
      "one of %s, or a finite symmetric positive definite numeric %d x %d",
      "matrix"), paste0('"', structure_types, '"', collapse = ", "), order,
      order), describe(value), call)
  }
  new_structure(type, order)
}

new_structure <- function(type, order, fixed = NULL, rho = NULL) {
  structure(list(type = type, order = order, fixed = fixed, rho = rho),
            class = "tulvane_structure")
}

# The structure with its correlation parameter held at `rho` (for the
# profile likelihood): a fixed matrix up to its size for "ar1" and "cs",
# free variances about a fixed correlation for "ar1h" and "csh".
hold_correlation <- function(structure, rho) {
  k <- structure$order
  correlation <- correlation_family(structure$type, k)
  if (structure$type %in% c("ar1", "cs")) {
    return(new_structure("fixed", k, correlation$matrix(rho)))
  }
  new_structure(structure$type, k, rho = rho)
}

correlation_family <- function(type, k) {
  if (type %in% c("ar1", "ar1h")) ar1_correlation(k) else cs_correlation(k)
}

# The maximiser of f over the structure's covariances, as a full matrix. A
# statistic too degenerate for the structure gives a matrix that is not
# positive definite rather than NaN, for the caller's check to report.
# `current`, the covariance of this side before the step (NULL for none),
# is where searches that may stop short of the maximum start: they never
# return a covariance worse than it.
structure_update <- function(statistic, count, structure, current = NULL) {
  k <- structure$order
  if (k == 1) return(statistic / count)
  switch(structure$type,
    unstructured = statistic / count,
    diagonal = diag(diag(statistic), k) / count,
    identity = diag(sum(diag(statistic)) / (k * count), k),
    cs = cs_update(statistic, count, k),
    ar1 = ar1_update(statistic, count, k),
    csh = , ar1h = heterogeneous_update(
      statistic, count, correlation_family(structure$type, k), structure$rho),
    toeplitz = toeplitz_update(statistic, count, k, current),
    fixed = fixed_update(statistic, count, structure$fixed)
  )
}

# s F for the fixed F = D R D (D diagonal, R its correlations), s = tr(F^-1
# S) / (k count); the trace through R, whose conditioning the units of the
# rows (columns) cannot spoil.
fixed_update <- function(statistic, count, fixed) {
  d <- sqrt(diag(fixed))
  inner <- solve(stats::cov2cor(fixed), statistic / outer(d, d))
  fixed * sum(diag(inner)) / (nrow(fixed) * count)
}

# sigma^2 ((1 - rho) I + rho J) has the eigenvalue lambda_1 on the all-ones
# direction and lambda_2 on its complement, both free in (0, Inf) as rho runs
# over (-1 / (k - 1), 1); f splits into one term for each, maximised by the
# statistic's mean eigenvalue on that subspace.
cs_update <- function(statistic, count, k) {
  along_ones <- sum(statistic) / k
  lambda_1 <- along_ones / count
  lambda_2 <- (sum(diag(statistic)) - along_ones) / ((k - 1) * count)
  ones <- matrix(1 / k, k, k)
  lambda_1 * ones + lambda_2 * (diag(k) - ones)
}

# sigma^2 R with R = rho^|i - j|. R^-1 (1 - rho^2) is tridiagonal with
# diagonal (1, 1 + rho^2, ..., 1 + rho^2, 1) and off-diagonal -rho, and
# |R| = (1 - rho^2)^(k - 1). With sigma^2 = tr(R^-1 S) / (k count) profiled
# out, -2 f / count is k log((1 - rho^2) tr(R^-1 S)) - log(1 - rho^2) up to a
# constant.
ar1_update <- function(statistic, count, k) {
  total <- sum(diag(statistic))
  inner <- total - statistic[1, 1] - statistic[k, k]
  # a zero statistic leaves rho undetermined and the covariance zero
  if (!(total > 0)) return(statistic / count)
  neighbours <- sum(statistic[cbind(seq_len(k - 1), 2:k)])
  whitened <- function(rho) total + rho^2 * inner - 2 * rho * neighbours
  profile <- function(rho) k * log(whitened(rho)) - log(1 - rho^2)
  edge <- 1 - sqrt(.Machine$double.eps)
  rho <- stats::optimize(profile, c(-edge, edge), tol = 1e-12)$minimum
  variance <- whitened(rho) / ((1 - rho^2) * k * count)
  variance * rho^abs(outer(seq_len(k), seq_len(k), "-"))
}

# A correlation matrix R(rho) of one parameter, with what the M-step of
# D R D needs: R^-1, log|R| and the open interval of rho.
ar1_correlation <- function(k) {
  list(
    range = c(-1, 1),
    inverse = function(rho) {
      inverse <- diag(c(1, rep(1 + rho^2, k - 2), 1), k)
      inverse[cbind(c(1:(k - 1), 2:k), c(2:k, 1:(k - 1)))] <- -rho
      inverse / (1 - rho^2)
    },
    log_det = function(rho) (k - 1) * log(1 - rho^2),
    matrix = function(rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))
  )
}

cs_correlation <- function(k) {
  list(
    range = c(-1 / (k - 1), 1),
    inverse = function(rho) {
      (diag(k) - rho / (1 + (k - 1) * rho)) / (1 - rho)
    },
    log_det = function(rho) (k - 1) * log(1 - rho) + log(1 + (k - 1) * rho),
    matrix = function(rho) (1 - rho) * diag(k) + rho
  )
}

# D R(rho) D with D diagonal and positive. With e = 1 / diag(D) and
# H = R^-1 * S (elementwise; positive semidefinite as a Schur product),
#   f = count * sum(log e) - (count / 2) log|R| - e' H e / 2,
# concave in e for each rho: Newton's method finds e, and rho, unless held
# at a given value, is profiled by a one-dimensional search.
heterogeneous_update <- function(statistic, count, correlation, rho = NULL) {
  if (!all(diag(statistic) > 0)) return(statistic / count)
  if (!is.null(rho)) {
    e <- heterogeneous_scales(correlation$inverse(rho) * statistic, count)$e
    return(correlation$matrix(rho) / tcrossprod(e))
  }
  scales <- NULL
  profile <- function(rho) {
    fitted <- heterogeneous_scales(correlation$inverse(rho) * statistic,
                                   count, scales)
    scales <<- fitted$e
    -(fitted$value - count / 2 * correlation$log_det(rho))
  }
  edge <- sqrt(.Machine$double.eps)
  range <- correlation$range + c(edge, -edge) * diff(correlation$range)
  rho <- stats::optimize(profile, range, tol = 1e-10)$minimum
  e <- heterogeneous_scales(correlation$inverse(rho) * statistic, count,
                            scales)$e
  correlation$matrix(rho) / tcrossprod(e)
}

# The maximiser over e > 0 of count * sum(log e) - e' H e / 2, from `start`
# or the solution for a diagonal H, by damped Newton steps.
heterogeneous_scales <- function(h, count, start = NULL) {
  objective <- function(e) count * sum(log(e)) - sum(e * (h %*% e)) / 2
  e <- start %||% sqrt(count / diag(h))
  value <- objective(e)
  for (step in 1:100) {
    gradient <- count / e - drop(h %*% e)
    # the Newton system (H + diag(count / e^2)) d = g in the scaled form
    # (E H E + count I) (d / e) = e g, E = diag(e), whose added identity
    # keeps it well conditioned however far apart the scales are
    direction <- tryCatch(
      e * solve(h * tcrossprod(e) + diag(count, length(e)), e * gradient),
      error = value_on_error(NULL))
    if (is.null(direction)) break
    length <- 1
    repeat {
      candidate <- e + length * direction
      if (all(candidate > 0)) {
        candidate_value <- objective(candidate)
        if (candidate_value >= value) break
      }
      length <- length / 2
      if (length < 1e-10) return(list(e = e, value = value))
    }
    done <- abs(candidate_value - value) <= 1e-14 * (abs(value) + count)
    e <- candidate
    value <- candidate_value
    if (done) break
  }
  list(e = e, value = value)
}

# sigma^2 R with R the Toeplitz correlation of lags 1, ..., k - 1, free but
# positive definite: parametrised by its partial autocorrelations
# p_m = tanh(theta_m), so that every finite theta gives a positive definite
# R. With sigma^2 = tr(R^-1 S) / (k count) profiled out, -2 f / count is
# toeplitz_profile() up to a constant. The search starts from the better of
# the current correlation and the statistic's own, and keeps its start
# unless it finds a better value: a generalised M-step, which is all EM needs
# to climb, at a bounded cost however close the estimate is to singular.
toeplitz_update <- function(statistic, count, k, current = NULL) {
  total <- sum(diag(statistic))
  if (!(total > 0)) return(statistic / count)
  statistic <- statistic / total
  # the Toeplitz matrix of a positive semidefinite matrix's diagonal sums
  # is positive semidefinite
  lags <- vapply(seq_len(k - 1), function(lag) {
    sum(statistic[cbind(seq_len(k - lag), seq_len(k - lag) + lag)])
  }, 0)
  starts <- list(toeplitz_angles(lags, 0.999) %||% rep(0, k - 1),
                 if (!is.null(current)) {
                   toeplitz_angles(stats::cov2cor(current)[1, -1], 1)
                 })
  profile <- memoised_profile(statistic)
  values <- vapply(starts, function(theta) {
    if (is.null(theta)) Inf else profile(theta)$value
  }, 0)
  if (!is.finite(min(values))) {
    abort_fit(paste(
      "A Toeplitz covariance estimate has no finite likelihood at any",
      "correlation: the data carry too little information about it. Another",
      "structure, or data in comparable units, gives a fit that exists."))
  }
  start <- starts[[which.min(values)]]
  search <- stats::optim(start, function(theta) profile(theta)$value,
                         function(theta) profile(theta)$gradient,
                         method = "BFGS",
                         control = list(maxit = 100, reltol = 1e-12))
  theta <- if (search$value < min(values)) search$par else start
  correlation <- stats::toeplitz(toeplitz_correlations(tanh(theta)))
  correlation * profile(theta)$trace * total / (k * count)
}

# The angles theta = atanh(p) of the partial autocorrelations of the
# autocorrelations `lags`, those beyond `limit` in size moved to it; NULL
# where `lags` are not those of a positive definite Toeplitz matrix.
toeplitz_angles <- function(lags, limit) {
  partial <- durbin_levinson(lags, "autocorrelations")$partial
  if (!all(is.finite(partial))) return(NULL)
  partial <- pmin(pmax(partial, -limit), limit)
  if (any(abs(partial) >= 1)) return(NULL)
  atanh(partial)
}

# toeplitz_profile() at the statistic, remembering its last answer: the
# search asks for the value and the gradient at the same point in turn.
memoised_profile <- function(statistic) {
  last_theta <- NULL
  last <- NULL
  function(theta) {
    if (!identical(theta, last_theta)) {
      last <<- toeplitz_profile(theta, statistic)
      last_theta <<- theta
    }
    last
  }
}

# k log tr(R^-1 S) + log|R| for the Toeplitz correlation R of partial
# autocorrelations tanh(theta), its gradient in theta, and tr(R^-1 S)
# (compiled: the search takes it dozens of times in every M-step).
toeplitz_profile <- function(theta, statistic) {
  .Call(`_TulvaneFit_toeplitz_profile`, as.double(theta), statistic)
}

toeplitz_correlations <- function(partial) {
  c(1, durbin_levinson(partial, "partial")$autocorrelations)
}

# Durbin-Levinson: the autocorrelations and the partial autocorrelations
# of lags 1, ..., m, from either (`given`: "partial" or "autocorrelations").
durbin_levinson <- function(values, given) {
  m <- length(values)
  r <- partial <- numeric(m)
  phi <- numeric(0)
  error <- 1
  for (lag in seq_len(m)) {
    predicted <- sum(phi * r[rev(seq_len(lag - 1))])
    if (given == "partial") {
      partial[lag] <- values[lag]
      r[lag] <- predicted + partial[lag] * error
    } else {
      r[lag] <- values[lag]
      partial[lag] <- (r[lag] - predicted) / error
    }
    phi <- c(phi - partial[lag] * rev(phi), partial[lag])
    error <- error * (1 - partial[lag]^2)
  }
  list(autocorrelations = r, partial = partial)
}

# Whether the structure keeps its form when each row (column) is rescaled on
# its own, so that the fit may standardise them one by one. A ridge pulls
# towards a multiple of the identity, which does not.
scales_freely <- function(structure, ridge) {
  ridge == 0 &&
    structure$type %in% c("unstructured", "diagonal", "fixed", "ar1h", "csh")
}

# The structure in units in which its rows (columns) have the given spreads.
standardise_structure <- function(structure, spread) {
  if (!identical(structure$type, "fixed")) return(structure)
  fixed <- structure$fixed / outer(spread, spread)
  new_structure("fixed", structure$order, fixed / mean(diag(fixed)))
}

# Covariance parameters of one side, its size included.
structure_df <- function(structure) {
  k <- structure$order
  if (k == 1) return(1)
  switch(structure$type,
    unstructured = k * (k + 1) / 2,
    diagonal = k,
    identity = 1,
    cs = 2,
    ar1 = 2,
    csh = k + 1,
    ar1h = k + 1,
    toeplitz = k,
    fixed = 1
  )
}

# Where a structure's correlation parameter sits at the edge of its range
# (within 1e-6, past which the M-step's search cannot tell it from the
# edge), a description of it; NULL inside.
structure_bound <- function(cov, structure) {
  k <- structure$order
  if (k == 1 || !structure$type %in% c("ar1", "ar1h", "cs", "csh")) {
    return(NULL)
  }
  rho <- stats::cov2cor(cov)[1, 2]
  lower <- if (structure$type %in% c("ar1", "ar1h")) -1 else -1 / (k - 1)
  if (rho - lower > 1e-6 && 1 - rho > 1e-6) return(NULL)
  sprintf("%s = %.8g of (%.3g, 1)",
          if (structure$type %in% c("ar1", "ar1h")) "rho" else "correlation",
          rho, lower)
}

# The structure's correlation parameters read off an estimate of that
# structure; none for a single row or column, where they are not identified.
structure_parameters <- function(cov, structure) {
  k <- structure$order
  if (k == 1) return(numeric(0))
  correlation <- stats::cov2cor(cov)
  switch(structure$type,
    ar1 = , ar1h = c(rho = correlation[1, 2]),
    cs = , csh = c(correlation = correlation[1, 2]),
    toeplitz = stats::setNames(correlation[1, -1],
                               paste0("lag", seq_len(k - 1))),
    numeric(0)
  )
}

# Whether the variances of a structure's covariance are free (and so worth
# printing), rather than equal or known.
has_free_variances <- function(structure) {
  structure$order > 1 && structure$type %in% c("diagonal", "csh", "ar1h")
}

format_structure <- function(structure, cov, digits = 3) {
  label <- switch(structure$type,
    ar1 = "AR(1)",
    ar1h = "AR(1) with a variance each",
    cs = "compound symmetry",
    csh = "compound symmetry with a variance each",
    toeplitz = "Toeplitz",
    fixed = "fixed (known up to the scale)",
    structure$type
  )
  parameters <- structure_parameters(cov, structure)
  if (structure$type == "toeplitz" && length(parameters) > 0) {
    return(sprintf("%s, correlations by lag %s", label,
                   paste(format(parameters, digits = digits), collapse = ", ")))
  }
  paste(c(label, sprintf("%s = %s", names(parameters),
                         format(parameters, digits = digits))),
        collapse = ", ")
}

# Whether every covariance of structure `inner` belongs to structure `outer`
# (both of one order). At order 2 an AR(1), a Toeplitz and a compound
# symmetry matrix are the same family, and so are their heterogeneous forms
# and the unstructured one. A fixed matrix or the identity belongs to a
# family exactly when the family's M-step maps it, as its own statistic, to
# itself; the identity belongs to every family but a fixed matrix's own.
structure_within <- function(inner, outer) {
  k <- inner$order
  if (k == 1) return(TRUE)
  family <- function(type) {
    if (k == 2 && type %in% c("ar1", "toeplitz")) return("cs")
    if (k == 2 && type %in% c("ar1h", "csh")) return("unstructured")
    type
  }
  inner_type <- family(inner$type)
  outer_type <- family(outer$type)
  if (outer_type == "unstructured") return(TRUE)
  if (inner_type == "identity" && outer_type != "fixed") return(TRUE)
  if (inner_type %in% c("identity", "fixed")) {
    # to the accuracy of the structures' one-dimensional searches
    member <- inner$fixed %||% diag(k)
    update <- structure_update(member, 1, outer)
    return(max(abs(update - member)) <= 1e-6 * max(abs(member)))
  }
  if (inner_type == outer_type) return(TRUE)
  within <- list(diagonal = c("csh", "ar1h"), cs = c("csh", "toeplitz"),
                 ar1 = c("ar1h", "toeplitz"))
  outer_type %in% within[[inner_type]]
}
