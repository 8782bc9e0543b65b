# The exact observed-data log-likelihood of the matrix-normal model: for each
# observation, the log of the marginal normal density of its observed entries.
#
# With Sigma = scale * (col_cov %x% row_cov) and Lambda its inverse, split an
# observation into observed entries O and missing entries M. Then
#   Sigma_OO^-1 = Lambda_OO - Lambda_OM Lambda_MM^-1 Lambda_MO,
#   log|Sigma_OO| = log|Sigma| + log|Lambda_MM|,
# so with r the residual x - mean set to zero at the missing entries and
# h = (Lambda r)_M,
#   log p(x_O) = -(|O| log(2 pi) + log|Sigma| + log|Lambda_MM|
#                  + r' Lambda r - h' Lambda_MM^-1 h) / 2.
# This costs one Cholesky factor of an |M| x |M| matrix per missing-entry
# pattern instead of one of |O| x |O| per observation.

# Observations grouped by the set of their missing entries: a list of
# list(observations, missing) with `missing` the column indices.
missing_patterns <- function(missing) {
  if (nrow(missing) == 0) return(list())
  keys <- apply(missing, 1, function(row) paste(which(row), collapse = " "))
  groups <- split(seq_len(nrow(missing)), factor(keys, levels = unique(keys)))
  lapply(unname(groups), function(observations) {
    list(observations = observations,
         missing = which(missing[observations[1], ]))
  })
}

# `params` as made by model_parameters(); `residual` is x - mean with zeros at
# the missing entries; the weighted sum over observations is returned.
observed_loglik <- function(residual, missing, patterns, params, weights) {
  a <- params$a
  b <- params$b
  n <- nrow(residual)
  if (n == 0) return(0)
  # rows of Lambda r: vec(P R_i Q) / scale
  weighted <- rows_from_stacked(
    stacked_from_side_by_side(params$row_precision %*%
                                side_by_side(residual, a, b), a, b, n) %*%
      params$col_precision, a, b, n) / params$scale
  log_det_sigma <- a * b * log(params$scale) + a * params$col_log_det +
    b * params$row_log_det
  observed <- a * b - rowSums(missing)
  loglik <- -0.5 * (observed * log(2 * pi) + log_det_sigma +
                      rowSums(residual * weighted))
  for (pattern in patterns) {
    k <- pattern$missing
    if (length(k) == 0) next
    observations <- pattern$observations
    if (length(k) == a * b) {
      loglik[observations] <- 0
      next
    }
    r <- (k - 1) %% a + 1
    c <- (k - 1) %/% a + 1
    factor <- chol(params$row_precision[r, r] * params$col_precision[c, c] /
                     params$scale)
    h <- backsolve(factor, t(weighted[observations, k, drop = FALSE]),
                   transpose = TRUE)
    loglik[observations] <- loglik[observations] - sum(log(diag(factor))) +
      0.5 * colSums(h^2)
  }
  sum(weights * loglik)
}
