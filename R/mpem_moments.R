#' Conditional moments of the missing entries of matrix-variate data
#'
#' The expectation step of the matrix-normal model with missing entries. Each
#' observation is an `nrow` x `ncol` matrix \eqn{X_i} with
#' \deqn{\mathrm{vec}(X_i) \sim N(\mathrm{vec}(M), \Lambda^{-1}), \quad
#'   \Lambda = c \, (Q \otimes P),}{vec(X_i) ~ N(vec(M), Lambda^-1),
#'   Lambda = c (Q \%x\% P),}
#' where \eqn{c} is `precision_multiplier`, \eqn{P} is `row_precision` and
#' \eqn{Q} is `col_precision`.
#' For every observation with missing entries, `mpem_moments()` approaches the
#' conditional means of the missing entries given the observed ones, and
#' their conditional covariance, by Gauss-Seidel sweeps started from
#' `completed` and `conditional_cov`. It also returns the corrections that an
#' EM fit adds to the completed-data cross-products (see Value).
#'
#' The sweeps converge to the exact conditional moments; how many are needed
#' depends on how strongly the missing entries are correlated. Passing a
#' result's `completed` and `conditional_cov` back in continues from where it
#' stopped. ([mpem_fit()] computes the exact moments directly.)
#'
#' The compiled routine guards its divisions and variances with absolute
#' thresholds (1e-10). `mpem_moments()` therefore calls it in units in which
#' both precisions have unit diagonals and the multiplier is 1 (the data
#' centred at `mean`, and entry (r, c) divided by the standard deviation it
#' would have if it alone were missing, \eqn{1 / \sqrt{c P_{rr} Q_{cc}}}{1 /
#' sqrt(c P[r, r] Q[c, c])}) and converts the results back: data, mean and
#' precisions given in other units, common to all entries or per row and per
#' column, give the same results in those units, up to rounding. Observed
#' entries of `completed` are those of `x`, bit for bit. The routine checks
#' for a user interrupt between observations and sweeps, so Ctrl-C stops even
#' a call with a huge `sweeps`.
#'
#' @param x The data: either an `nrow` x `ncol` x `n` numeric array with the
#'   observations along the third dimension, or an `n` x (`nrow` * `ncol`)
#'   numeric matrix whose row `i` holds observation `i` column by column.
#'   Entries that are not finite (`NA`, `NaN`, `Inf`) are missing.
#' @param mean The `nrow` x `ncol` mean matrix \eqn{M}.
#' @param row_precision,col_precision The `nrow` x `nrow` row precision and
#'   the `ncol` x `ncol` column precision: finite, symmetric and positive
#'   definite (the inverses of the row and column covariances).
#' @param nrow,ncol The rows and columns of one observation. Taken from
#'   `dim(x)` when `x` is an array; when `x` is a matrix, give one of them or
#'   leave both `NULL` to take them from `dim(mean)`.
#' @param precision_multiplier A positive number multiplying the precision:
#'   one over the scale of the covariance.
#' @param completed Starting values of the missing entries, in the shape of
#'   `x`. `NULL` starts every missing entry at its mean. Only the values at
#'   missing positions are used; observed entries are taken from `x`.
#' @param conditional_cov `NULL`, or a list with one element per observation,
#'   each `NULL` or a numeric matrix: the warm start of that observation's
#'   conditional covariance, as returned by an earlier call. An element that
#'   is not a valid covariance of the observation's missing entries (wrong
#'   size, entries that are not finite, a diagonal entry at or below 1e-10
#'   times that entry's variance when it alone is missing)
#'   starts from the diagonal start instead, the variance each entry would
#'   have if it were the only one missing.
#' @param weights Non-negative observation weights for the corrections: one
#'   per observation, or one value for all of them.
#' @param sweeps The number of Gauss-Seidel sweeps, at least 1.
#' @param blend A number in \[0, 1\]: the weight of the warm start
#'   `conditional_cov` against the diagonal start.
#' @param update_moments `TRUE` to recompute the conditional means and
#'   covariances. `FALSE` takes `completed` and `conditional_cov` as they are
#'   and computes only the corrections.
#'
#' @return A list with elements
#' \describe{
#'   \item{`completed`}{`x` in its own shape with every missing entry replaced
#'     by its conditional mean (as far as the sweeps have gone).}
#'   \item{`conditional_cov`}{A list of `n` matrices: for an observation with
#'     `m` missing entries, their `m` x `m` conditional covariance, rows and
#'     columns in the order of the missing entries in the observation's
#'     column-major layout (`which(is.na(x[, , i]))` for an array); for an
#'     observation without missing entries, its element of the argument
#'     `conditional_cov` unchanged (a 0 x 0 matrix for `NULL`).}
#'   \item{`row_correction`}{The `nrow` x `nrow` matrix
#'     \eqn{\sum_i w_i E[\epsilon_i Q \epsilon_i^T]}{sum_i w_i E[e_i Q t(e_i)]},
#'     where \eqn{\epsilon_i}{e_i} is observation `i`'s deviation from its
#'     conditional mean (zero at the observed entries) and \eqn{w_i}{w_i} its
#'     weight.}
#'   \item{`col_correction`}{The `ncol` x `ncol` matrix
#'     \eqn{\sum_i w_i E[\epsilon_i^T P \epsilon_i]}{sum_i w_i E[t(e_i) P e_i]}.}
#'   \item{`scale_correction`}{The number
#'     \eqn{\sum_i w_i E[\mathrm{tr}(P \epsilon_i Q \epsilon_i^T)]}{sum_i
#'     w_i E[tr(P e_i Q t(e_i))]}.}
#' }
#' The corrections are computed from the returned conditional covariances.
#'
#' @seealso [mpem_fit()] for maximum-likelihood estimates of the mean and the
#'   covariances.
#' @export
#' @examples
#' # Two observations of a 2 x 2 matrix, with holes
#' x <- array(c(2, NA, NA, 5,
#'              1, 3, NA, 4), dim = c(2, 2, 2))
#' mean <- matrix(c(1, 3, 2, 4), 2)
#' row_precision <- matrix(c(2, 0.5, 0.5, 1), 2)
#' col_precision <- matrix(c(1, 0.25, 0.25, 2), 2)
#' moments <- mpem_moments(x, mean, row_precision, col_precision, sweeps = 50)
#' moments$completed
#' moments$conditional_cov[[1]]
#'
#' # The exact conditional mean of the first observation's holes, for
#' # comparison: Lambda_mm^-1 Lambda_mo (x_o - mean_o) subtracted from the mean
#' precision <- kronecker(col_precision, row_precision)
#' miss <- c(2, 3)
#' obs <- c(1, 4)
#' mean[miss] - solve(precision[miss, miss],
#'                    precision[miss, obs] %*% (x[, , 1][obs] - mean[obs]))
mpem_moments <- function(x, mean, row_precision, col_precision, nrow = NULL,
                         ncol = NULL, precision_multiplier = 1,
                         completed = NULL, conditional_cov = NULL,
                         weights = 1, sweeps = 1, blend = 1,
                         update_moments = TRUE) {
  call <- sys.call()
  data <- observation_rows(x, nrow, ncol, call,
                           mean_dim = if (length(dim(mean)) == 2) dim(mean))
  a <- data$a
  b <- data$b
  n <- data$n
  mean <- check_matrix(mean, "mean", a, b, call)
  row_precision <- check_precision(row_precision, "row_precision", a, call)
  col_precision <- check_precision(col_precision, "col_precision", b, call)
  if (!(is_single_number(precision_multiplier) &&
        is.finite(precision_multiplier) && precision_multiplier > 0)) {
    abort_argument("precision_multiplier", "a single positive finite number",
                   describe(precision_multiplier), call)
  }
  missing <- !is.finite(data$rows)
  completed <- completed_start(completed, data, mean, missing, call)
  conditional_cov <- check_conditional_cov(conditional_cov, n, call)
  weights <- check_weights(weights, n, call)
  sweeps <- check_whole_number(sweeps, "sweeps", 1, call)
  if (!(is_single_number(blend) && blend >= 0 && blend <= 1)) {
    abort_argument("blend", "a single number between 0 and 1", describe(blend),
                   call)
  }
  update_moments <- check_flag(update_moments, "update_moments", call)

  units <- precision_units(row_precision, col_precision,
                           as.double(precision_multiplier), call)
  spread <- rep(units$spread, each = n)
  standard <- function(rows) (rows - rep(as.vector(mean), each = n)) / spread
  rows <- standard(data$rows)
  if (any(!is.finite(rows[!missing]))) {
    abort_argument("x", paste("data whose deviations from `mean` stay finite",
                              "in units of the conditional spread"),
                   "data whose deviations overflow", call)
  }
  multiplier <- as.double(precision_multiplier)
  result <- mpem_moments_cpp(
    rows, a, b, matrix(0, a, b),
    multiplier * row_precision * outer(units$row_spread, units$row_spread),
    col_precision * outer(units$col_spread, units$col_spread), 1,
    standard(completed),
    rescale_covariances(conditional_cov, missing, 1 / units$spread), weights,
    sweeps, as.double(blend), update_moments)
  # values that were not updated come back as given, not through the units
  if (update_moments) {
    completed[missing] <- (rep(as.vector(mean), each = n) +
                             spread * result$completed)[missing]
  }
  result$completed <- shape_like_x(completed, data)
  result$conditional_cov <- rescale_covariances(result$conditional_cov,
                                                missing, units$spread)
  # The routine's corrections are those of the deviations e' = S^-1 e T^-1
  # (S, T the diagonal matrices of the row and column spreads) under
  # multiplier * S P S and T Q T: E[e' T Q T e''] = S^-1 E[e Q e'] S^-1,
  # E[e'' c S P S e'] = c T^-1 E[e' P e] T^-1, and the trace of their
  # product is c times that of P e Q e'.
  result$row_correction <- result$row_correction *
    outer(units$row_spread, units$row_spread)
  result$col_correction <- result$col_correction *
    outer(units$col_spread, units$col_spread) / multiplier
  result$scale_correction <- result$scale_correction / multiplier
  result
}

# The routine's guards are absolute (1e-10 on divisors and variances), so it
# runs in units in which both precisions have unit diagonals and the
# precision multiplier is 1: entry (r, c) divided by row_spread[r] *
# col_spread[c], row_spread[r] = 1 / sqrt(multiplier * row_precision[r, r])
# and col_spread[c] = 1 / sqrt(col_precision[c, c]), each entry's spread
# being the standard deviation it would have if it alone were missing.
# Results go back to the caller's units, so that rescaling the rows and the
# columns changes nothing else.
precision_units <- function(row_precision, col_precision, multiplier, call) {
  row_spread <- 1 / sqrt(multiplier * diag(row_precision))
  col_spread <- 1 / sqrt(diag(col_precision))
  spread <- as.vector(outer(row_spread, col_spread))
  usable <- function(value) {
    all(is.finite(value) & value >= .Machine$double.xmin)
  }
  if (!(usable(spread^2) && usable(1 / spread^2))) {
    abort_argument("precision_multiplier", paste(
      "a multiplier that, with the precisions' diagonals, gives variances",
      "whose square roots and inverses are finite normal doubles"),
      describe(multiplier), call)
  }
  list(row_spread = row_spread, col_spread = col_spread, spread = spread)
}

# Each observation's covariance of its missing entries multiplied by
# outer(f, f), f the factors of those entries; an element of another shape
# (which the routine replaces, or keeps for an observation without missing
# entries) is passed on as it is.
rescale_covariances <- function(covariances, missing, factor) {
  lapply(seq_along(covariances), function(i) {
    cov <- covariances[[i]]
    hidden <- factor[missing[i, ]]
    m <- length(hidden)
    if (m == 0 || !identical(dim(cov), c(m, m))) return(cov)
    cov * outer(hidden, hidden)
  })
}

# The routine's `completed`: x with its missing entries taken from the user's
# `completed` (in the shape of x), or from the mean.
completed_start <- function(completed, data, mean, missing, call) {
  rows <- data$rows
  if (is.null(completed)) {
    rows[missing] <- as.vector(mean)[col(rows)[missing]]
    return(rows)
  }
  if (!is.numeric(completed) || !identical(dim(completed), data$dim)) {
    abort_argument("completed", sprintf("NULL or a numeric %s %s like `x`",
                                        paste(data$dim, collapse = " x "),
                                        if (length(data$dim) == 3) "array" else
                                          "matrix"),
                   describe(completed), call)
  }
  start <- observation_rows(completed, data$a, data$b, call)$rows
  if (any(!is.finite(start[missing]))) {
    abort_argument("completed", "finite at the missing entries of `x`",
                   "a value with entries that are not finite there", call)
  }
  rows[missing] <- start[missing]
  rows
}

check_conditional_cov <- function(conditional_cov, n, call) {
  if (is.null(conditional_cov)) return(vector("list", n))
  fits <- is.list(conditional_cov) && !is.data.frame(conditional_cov) &&
    length(conditional_cov) == n &&
    all(vapply(conditional_cov, function(element) {
      is.null(element) || (is.numeric(element) && length(dim(element)) == 2)
    }, logical(1)))
  if (!fits) {
    abort_argument("conditional_cov", sprintf(
      "NULL or a list of %d elements, each NULL or a numeric matrix", n),
      describe(conditional_cov), call)
  }
  unname(conditional_cov)
}
