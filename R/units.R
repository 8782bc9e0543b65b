# The fit works on standardised values z = (x - location) / spread, entry by
# entry, and takes its estimates back to the data's units at the end, so
# that its numerical guards, tolerances, starting values, extrapolation
# steps and ridge target mean the same whatever the units.
#
# `location` is the weighted mean of each entry (a x b, in vec order). The
# spread of entry (r, c) is row_spread[r] * col_spread[c]: the model's
# covariance scale * kronecker(col_cov, row_cov) keeps its form when each
# row and each column of the observations is rescaled, and its estimates
# rescale with them. A side whose structure ties the variances of its rows
# (columns) together, or a ridge that pulls towards a multiple of the
# identity, does not keep its form: that side gets one common spread. So a
# change of units x -> D1 x D2 (D1, D2 positive diagonal) moves location and
# spread exactly as it moves the data, and every step of the fit stays the
# same up to rounding; a common unit moves every fit so.

# Per entry of the observations (a column of the double matrix `rows`, with
# double `weights`): the weighted count of its observed values, their
# weighted mean (NaN where none is observed) and their weighted sum of
# squared deviations about it. The units and the starting values come from
# these.
entry_statistics <- function(rows, weights) {
  .Call(`_TulvaneFit_entry_statistics`, rows, weights)
}

# `structures`: the row and column structures; `names`: the rows' and
# columns' names, if any.
data_units <- function(entries, a, b, structures, ridge, names, call) {
  # a design along a side (see mean_model.R) keeps its span only under one
  # common unit for that side
  free_rows <- scales_freely(structures$row_structure, ridge) &&
    is.null(structures$designs$row)
  free_cols <- scales_freely(structures$col_structure, ridge) &&
    is.null(structures$designs$col)
  count <- matrix(entries$count, a, b)
  seen <- count > 0
  mean <- matrix(entries$mean, a, b)
  squares <- matrix(entries$squares, a, b)
  check_finite_squares(mean[seen], squares[seen], count[seen], call)
  variance <- squares / count
  varies <- seen & variance > no_variation(mean)
  if (!any(varies)) {
    # a ridge fit exists however few the observations, even one; its units
    # then come from how the entries differ from one another
    return(units_across_entries(mean, count, ridge, call))
  }
  log_sd <- log(variance) / 2
  both_free <- two_way_log_spread(log_sd, varies, TRUE, TRUE)
  warn_mixed_units(both_free, structures, ridge, names, call)
  log_spread <- if (free_rows && free_cols) both_free else
    two_way_log_spread(log_sd, varies, free_rows, free_cols)
  row_spread <- exp(log_spread$row)
  col_spread <- exp(log_spread$col)
  # one size for all: the pooled variance of the standardised values is 1
  spread <- outer(row_spread, col_spread)
  size <- sqrt(sum(squares[seen] / spread[seen]^2) / sum(count[seen]))
  col_spread <- col_spread * size
  location <- mean
  location[!seen] <- 0
  list(location = as.vector(location), row_spread = row_spread,
       col_spread = col_spread, spread = as.vector(outer(row_spread, col_spread)))
}

# Rows (columns) whose units differ by more than this factor in standard
# deviation are not one unit, whatever a structure that ties their variances
# together assumes.
mixed_units_ratio <- 1e3

# Warns when a side whose spread must be common has rows (columns) on
# scales far apart: its structure or the ridge then treats them as one unit,
# and the estimates reflect the units more than the data.
warn_mixed_units <- function(log_spread, structures, ridge, names, call) {
  for (side in c("row", "col")) {
    structure <- structures[[paste0(side, "_structure")]]
    spread <- log_spread[[side]]
    ratio <- exp(max(spread) - min(spread))
    if (scales_freely(structure, ridge) || !(ratio > mixed_units_ratio)) next
    label <- if (side == "row") "rows" else "columns"
    position <- c(which.max(spread), which.min(spread))
    named <- names[[if (side == "row") 1 else 2]]
    which <- if (is.null(named)) position else
      sprintf("%d (\"%s\")", position, named[position])
    reason <- if (ridge > 0) {
      "`ridge` > 0 pulls the covariances towards a multiple of the identity"
    } else {
      sprintf("`%s_structure = \"%s\"` gives them one variance", side,
              structure$type)
    }
    warn_classed("tulvane_units_warning", sprintf(paste(
      "The %s of `x` are on scales that differ by a factor of %.2g in",
      "standard deviation (%s %s against %s), but %s, so the estimates",
      "reflect the units more than the data. Rescale the %s to comparable",
      "units, or fit with `ridge = 0` and a structure whose variances are",
      "free (\"unstructured\" or \"diagonal\")."), label, ratio,
      if (side == "row") "row" else "column", which[1], which[2], reason,
      label), call)
  }
}

# Units of observations that do not vary from one to the next (a single
# observation, or copies of one): one spread, the weighted standard deviation
# of the entries' means about their average. Without a ridge there is no
# covariance to estimate.
units_across_entries <- function(mean, count, ridge, call) {
  seen <- count > 0
  average <- sum(count[seen] * mean[seen]) / sum(count[seen])
  squares <- count[seen] * (mean[seen] - average)^2
  check_finite_squares(average, squares, count[seen], call)
  spread <- sqrt(sum(squares) / sum(count[seen]))
  if (ridge == 0 || !(spread > sqrt(no_variation(average)))) {
    abort_argument("x", paste(
      "observations that vary: some entry must take different values in",
      "two observations (or, with `ridge` > 0, entries that differ)"), paste(
        "observations in which every entry takes one value wherever it is",
        "observed (up to rounding), so there is no covariance to estimate"),
      call)
  }
  location <- mean
  location[!seen] <- 0
  list(location = as.vector(location), row_spread = rep(1, nrow(mean)),
       col_spread = rep(spread, ncol(mean)),
       spread = rep(spread, length(mean)))
}

# Data whose squared deviations overflow or underflow a double cannot be
# standardised.
check_finite_squares <- function(mean, squares, count, call) {
  if (!all(is.finite(mean)) || !all(is.finite(squares))) {
    abort_argument("x", paste(
      "data whose squared deviations are finite doubles (entries of at most",
      "about 1e154 in size; rescale x)"),
      "data whose squared deviations overflow", call)
  }
  pooled <- sum(squares) / sum(count)
  if (pooled > 0 && pooled < .Machine$double.xmin) {
    abort_argument("x", paste(
      "data whose squared deviations are normal doubles (deviations of at",
      "least about 1e-154; rescale x)"),
      "data whose squared deviations underflow", call)
  }
}

# The variance below which an entry does not vary: deviations at the level
# of rounding its values, about 16 units in the last place of its mean.
no_variation <- function(mean) (16 * .Machine$double.eps * abs(mean))^2

# log s_rc = alpha_r + beta_c fitted by least squares to the entries' log
# standard deviations `log_sd` where `usable`, alpha (beta) constant for a
# side that is not free; by alternating means, which reach the fit to
# rounding. An entry that does not vary, a row or column with no usable
# entry, takes the level of its side. Being linear in log_sd, the fit moves
# exactly with a rescaling of rows and columns.
two_way_log_spread <- function(log_sd, usable, free_rows, free_cols) {
  a <- nrow(log_sd)
  b <- ncol(log_sd)
  weight <- usable * 1
  log_sd[!usable] <- 0
  side_mean <- function(values, weights, margin, free) {
    if (!free) return(sum(values * weights) / sum(weights))
    sums <- if (margin == 1) rowSums(weights) else colSums(weights)
    level <- sum(values * weights) / sum(weights)
    means <- (if (margin == 1) rowSums(values * weights) else
      colSums(values * weights)) / sums
    means[sums == 0] <- level
    means
  }
  alpha <- rep(0, a)
  beta <- rep(0, b)
  for (sweep in seq_len(1000)) {
    previous <- c(alpha, beta)
    alpha <- rep_len(side_mean(log_sd - rep(beta, each = a), weight, 1,
                               free_rows), a)
    beta <- rep_len(side_mean(log_sd - alpha, weight, 2, free_cols), b)
    change <- max(abs(c(alpha, beta) - previous))
    if (change <= 1e-14 * (1 + max(abs(c(alpha, beta))))) break
  }
  list(row = alpha, col = beta)
}

standardise_rows <- function(rows, units) {
  p <- ncol(rows)
  .Call(`_TulvaneFit_standardised_rows`, rows,
        rep_len(as.double(units$location), p),
        rep_len(as.double(units$spread), p))
}

# A mean, covariances and scale between the data's units and the
# standardised ones, as model_parameters() takes them.
# `coefficients`: the mean's coefficients (the mean itself without
# covariates), with the location carried by `constant` (see
# standardise_coefficients()).
standardise_parameters <- function(coefficients, row_cov, col_cov, scale,
                                   units, constant = 1) {
  model_parameters(standardise_coefficients(coefficients, constant, units),
                   row_cov / outer(units$row_spread, units$row_spread),
                   scale * col_cov / outer(units$col_spread, units$col_spread))
}

unstandardise_parameters <- function(params, units, constant = 1) {
  row_cov <- params$row_cov * outer(units$row_spread, units$row_spread)
  col_cov <- params$col_cov * outer(units$col_spread, units$col_spread)
  row_size <- mean(diag(row_cov))
  col_size <- mean(diag(col_cov))
  list(coefficients = unstandardise_coefficients(params$coefficients,
                                                 constant, units),
       row_cov = row_cov / row_size, col_cov = col_cov / col_size,
       scale = params$scale * row_size * col_size)
}

# Completed rows in the data's units: the observed entries of `rows` bit for
# bit, the missing ones from the standardised `completed`.
unstandardise_completed <- function(completed, rows, units) {
  .Call(`_TulvaneFit_completed_values`, completed, rows,
        as.double(units$location), as.double(units$spread))
}

# The log-likelihood of observations in the data's units from that of their
# standardised values: the Jacobian of each observed entry is 1 / spread.
loglik_shift <- function(observed, units) sum(observed * log(units$spread))
