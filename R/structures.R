# Structured row and column covariances. A structure is a family of
# covariances closed under positive multiples; the M-step maximises, over the
# family,
#   f(A) = -(count / 2) log|A| - (1 / 2) tr(A^-1 S),
# where S is the expected cross-product statistic of that side and count the
# number of vectors it sums (b * total weight for the rows, a * total weight
# for the columns). The family's own size parameter absorbs the scale, which
# model_parameters() splits off afterwards.

structure_types <- c("unstructured", "diagonal", "identity", "cs", "ar1")

# `value`: one of structure_types (partially matched), or a fixed covariance
# known up to its size, stored normalised to a diagonal averaging 1.
check_structure <- function(value, argument, order, call) {
  if (is.numeric(value) && length(dim(value)) == 2) {
    fixed <- check_precision(value, argument, order, call)
    fixed <- (fixed + t(fixed)) / 2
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

new_structure <- function(type, order, fixed = NULL) {
  structure(list(type = type, order = order, fixed = fixed),
            class = "tulvane_structure")
}

# The maximiser of f over the structure's covariances, as a full matrix. A
# statistic too degenerate for the structure gives a matrix that is not
# positive definite rather than NaN, for the caller's check to report.
structure_update <- function(statistic, count, structure) {
  k <- structure$order
  if (k == 1) return(statistic / count)
  switch(structure$type,
    unstructured = statistic / count,
    diagonal = diag(diag(statistic), k) / count,
    identity = diag(sum(diag(statistic)) / (k * count), k),
    cs = cs_update(statistic, count, k),
    ar1 = ar1_update(statistic, count, k),
    fixed = structure$fixed *
      sum(diag(solve(structure$fixed, statistic))) / (k * count)
  )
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
    fixed = 1
  )
}

# The structure's correlation parameter read off an estimate of that
# structure; none for a single row or column, where it is not identified.
structure_parameters <- function(cov, structure) {
  if (structure$order == 1) return(numeric(0))
  correlation <- cov[1, 2] / cov[1, 1]
  switch(structure$type,
    ar1 = c(rho = correlation),
    cs = c(correlation = correlation),
    numeric(0)
  )
}

format_structure <- function(structure, cov, digits = 3) {
  label <- switch(structure$type,
    ar1 = "AR(1)",
    cs = "compound symmetry",
    fixed = "fixed (known up to the scale)",
    structure$type
  )
  parameters <- structure_parameters(cov, structure)
  paste(c(label, sprintf("%s = %s", names(parameters),
                         format(parameters, digits = digits))),
        collapse = ", ")
}
