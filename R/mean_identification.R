# What the fit needs of the mean model beyond its span: bases in which the
# arithmetic is well conditioned whatever the covariates' and designs' units,
# and a check that the observed entries identify every coefficient.
#
# The fit runs on covariates Z T, T upper triangular, whose columns are
# orthogonal over the observations that count and of about unit size: a
# covariate in 1e8 or 1e-8 units, a date (a large number that barely
# varies) or a column of 1e200 gives the same well-conditioned Z T, where
# the normal equations of Z itself would be singular to working precision or
# overflow. The coefficients B of Z are T B~ for those B~ of Z T.

# The K x K upper-triangular T for the covariates `z` of the observations
# that count (of full column rank): Z T is Z with each column made
# orthogonal to the ones before it and scaled to a root mean square of 1, so
# that covariates in other units give the same Z T to rounding (and the same
# iterations: SQUAREM's step lengths depend on the coefficients' units). A
# column already of that size is left as it is: a first column of ones
# stays ones exactly, and the location rides on it.
covariate_conditioning <- function(z) {
  r <- qr.R(qr(z))
  conditioning <- backsolve(r, diag(diag(r), nrow(r)))
  size <- abs(diag(r)) / sqrt(nrow(z))
  size[abs(size - 1) < 1e-12] <- 1
  conditioning / rep(size, each = nrow(r))
}

# The model the EM iterations run on: the covariates Z T of `model` (T from
# the observations that count), its designs as orthonormal bases of their
# spans (the iterations need only the spans), and the constant
# coefficients of Z T.
fitting_model <- function(model, counting) {
  conditioning <- covariate_conditioning(
    model$covariates[counting, , drop = FALSE])
  fitting <- model
  fitting$covariates <- model$covariates %*% conditioning
  fitting$conditioning <- conditioning
  fitting$row_design <- orthonormal_basis(model$row_design)
  fitting$col_design <- orthonormal_basis(model$col_design)
  fitting$constant <- constant_coefficients(fitting)
  fitting
}

orthonormal_basis <- function(design) {
  if (is.null(design)) return(NULL)
  basis <- qr.Q(qr(design))
  colnames(basis) <- colnames(design)
  basis
}

# The coefficients B of the model's covariates from those of the fitting
# model's, and back.
model_coefficients <- function(coefficients, fitting) {
  fitting$conditioning %*% coefficients
}

fitting_coefficients <- function(coefficients, fitting) {
  backsolve(fitting$conditioning, coefficients)
}

# Stops unless the observed entries of the observations that count identify
# every coefficient. With G_j the Gram matrix of the covariates of the
# observations that observe entry j and d_j row j of the designs' basis
# (the identity without designs), the information about vec(Theta) is, for
# any covariance, positive definite exactly when sum_j (d_j d_j') %x% G_j
# is: without designs, when every G_j is. A factor level in which an entry
# is never observed leaves that entry's coefficient of the level free.
# `rows`: the observations; `counting`: whether each counts (weight and
# data); `missing_count`: the missing entries of each; `seen`: whether each
# entry is observed in one that counts; `names`: the entries' row and column
# names, if any.
check_identified_mean <- function(fitting, model, rows, counting,
                                  missing_count, seen, names, call) {
  z <- fitting$covariates
  k <- ncol(z)
  entry_labels <- entry_names(matrix(0, model$shape[1], model$shape[2],
                                     dimnames = names))
  if (has_free_designs(model) && !all(seen)) {
    abort_unidentified_entry(entry_labels[!seen][1], call)
  }
  if (is_plain_mean(model)) return(invisible())
  gaps <- which(counting & missing_count > 0)
  missing <- !is.finite(rows[gaps, , drop = FALSE])
  total <- crossprod(z[counting, , drop = FALSE])
  gram <- function(j) {
    total - crossprod(z[gaps[missing[, j]], , drop = FALSE])
  }
  if (has_free_designs(model)) {
    scale <- 1 / sqrt(diag(total))
    for (j in which(colSums(missing) > 0)) {
      null <- null_direction(scale * gram(j) * rep(scale, each = k))
      if (is.null(null)) next
      involved <- abs(fitting$conditioning %*% (scale * null)) *
        sqrt(colSums(model$covariates[counting, , drop = FALSE]^2))
      abort_unidentified_coefficients(
        colnames(model$covariates)[involved > 1e-3 * max(involved)],
        entry_labels[j], call)
    }
    return(invisible())
  }
  basis <- mean_basis(fitting)
  information <- 0
  for (j in seq_len(nrow(basis))) {
    entry_gram <- if (any(missing[, j])) gram(j) else total
    information <- information + kronecker(tcrossprod(basis[j, ]), entry_gram)
  }
  scale <- 1 / sqrt(diag(kronecker(crossprod(basis), total)))
  null <- null_direction(scale * information * rep(scale, each = length(scale)))
  if (is.null(null)) return(invisible())
  # back to the coefficients of the covariates and designs as given
  user_basis <- mean_basis(model)
  design_change <- qr.solve(user_basis, basis)
  direction <- as.vector(fitting$conditioning %*%
                           matrix(scale * null, k) %*% t(design_change))
  involved <- abs(direction) *
    rep(sqrt(colSums(user_basis^2)), each = k) *
    sqrt(colSums(model$covariates[counting, , drop = FALSE]^2))
  abort_unidentified_coefficients(
    coefficient_names(colnames(model$covariates),
                      coefficient_columns(model, names %||% list(NULL, NULL)))[
      involved > 1e-3 * max(involved)],
    NULL, call)
}

# The eigenvector of the smallest eigenvalue of a matrix scaled to a unit
# diagonal (of the complete-data information), when that eigenvalue is 0 to
# working precision; NULL otherwise.
null_direction <- function(scaled) {
  decomposition <- eigen(scaled, symmetric = TRUE)
  smallest <- length(decomposition$values)
  if (decomposition$values[smallest] > 1e-9) return(NULL)
  decomposition$vectors[, smallest]
}

abort_unidentified_entry <- function(entry, call) {
  abort_argument("x", paste(
    "data with every entry observed somewhere, or a `row_design` or",
    "`col_design` that ties each entry's mean to entries that are observed"),
    sprintf(paste("data whose entry %s is missing in every observation",
                  "(with positive weight): its mean is not identified"),
            entry), call)
}

abort_unidentified_coefficients <- function(coefficients, entry, call) {
  shown <- paste0("`", utils::head(coefficients, 3), "`", collapse = ", ")
  if (length(coefficients) > 3) shown <- paste(shown, "and others")
  abort_argument("mean", paste(
    "covariates whose coefficients the observed entries identify (merge or",
    "drop a factor level that never observes an entry, or give a",
    "`row_design` or `col_design` that ties the entry to others)"),
    if (is.null(entry)) {
      sprintf(paste("covariates and designs whose coefficients %s no",
                    "observed entries separate from the others"), shown)
    } else {
      sprintf(paste("covariates whose coefficients %s of entry %s no",
                    "observation that observes the entry separates from the",
                    "others (for a factor level: the entry is missing in every",
                    "observation of that level)"), shown, entry)
    }, call)
}
