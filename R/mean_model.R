# The mean model. Observation i's mean is
#   M_i = sum_k z_ik Q G_k P',
# with z_i its covariates (row i of the n x K model matrix of the formula
# `mean` in `data`), Q the a x r row design, P the b x q column design (the
# identity when free) and G_k the r x q coefficients of covariate k. Written
# on vectors, vec(M_i) = t(B) z_i with B the K x (a b) matrix whose row k is
# vec(Q G_k P') = (P %x% Q) vec(G_k): the form the E-step takes.
#
# In the fit's layout (one column of a b entries when `separable = FALSE`)
# the designs become P %x% Q along the rows and 1 along the columns, so that
# the generalised least-squares step below has one Kronecker form.

# The mean model of a fit: `mean` a one-sided formula (with `data` NULL or
# a data frame with one row per observation) or an n x K numeric matrix of
# covariates; the designs NULL or full-rank numeric matrices with a (b)
# rows. `constant` holds c with Z c = 1 when the mean space holds every
# constant matrix (then a shift of location moves the coefficients along
# c), NULL otherwise.
new_mean_model <- function(mean, data, row_design, col_design, n, a, b,
                           call) {
  model <- list(terms = NULL, xlevels = NULL, contrasts = NULL)
  if (is.numeric(mean) && is.matrix(mean)) {
    if (nrow(mean) != n || ncol(mean) < 1 || !all(is.finite(mean))) {
      abort_argument("mean", sprintf(
        "a one-sided formula, or a finite numeric matrix of covariates with one row per observation (%d)",
        n), describe(mean), call)
    }
    covariates <- mean
    colnames(covariates) <- colnames(mean) %||% paste0("z", seq_len(ncol(mean)))
  } else {
    if (!inherits(mean, "formula") || length(mean) != 2) {
      abort_argument("mean", paste(
        "a one-sided formula such as ~ 1 or ~ group + age, or a numeric",
        "matrix of covariates"), describe(mean), call)
    }
    if (!is.null(data) && !(is.data.frame(data) && nrow(data) == n)) {
      abort_argument("data", sprintf(
        "NULL or a data frame with one row per observation (%d rows)", n),
        if (is.data.frame(data)) sprintf("a data frame with %d rows", nrow(data))
        else describe(data), call)
    }
    # the default `~ 1` belongs to mpem_fit()'s frame, which the model must
    # not keep alive
    default <- identical(environment(mean), parent.frame())
    if (default) environment(mean) <- baseenv()
    model <- if (default && is.null(data)) {
      intercept_model(n)
    } else {
      formula_model(mean, data, n, call)
    }
    covariates <- model$covariates
  }
  covariates <- unname_rows(covariates)
  check_full_rank(covariates, "mean", "covariates", call)
  model$covariates <- covariates
  model$row_design <- check_design(row_design, "row_design", a, call)
  model$col_design <- check_design(col_design, "col_design", b, call)
  model$shape <- c(a, b)
  model$constant <- constant_coefficients(model)
  model
}

# list(terms, xlevels, contrasts, covariates) of the formula `mean` in
# `data`.
formula_model <- function(mean, data, n, call) {
  terms <- tryCatch(stats::terms(mean, data = data), error = function(e) {
    abort_argument("mean", "a one-sided formula of the variables in `data`",
                   conditionMessage(e), call)
  })
  if (!is.null(attr(terms, "offset"))) {
    abort_argument("mean", paste(
      "a formula without offset() terms (an offset is known: subtract it",
      "from the data)"), deparse1(mean), call)
  }
  # unused levels are dropped, as lm() does: a level without observations
  # has no coefficient to estimate
  frame <- model_frame(terms, data %||% data.frame(row.names = seq_len(n)), n,
                       "data", call, drop_unused = TRUE)
  # the frame's terms keep what poly() and the like need for new data
  terms <- attr(frame, "terms")
  covariates <- covariate_matrix(terms, frame, NULL, NULL, "data", call)
  if (ncol(covariates) == 0) {
    abort_argument("mean", paste(
      "a formula with at least one coefficient (`~ 1` for one mean",
      "matrix)"), paste(deparse1(mean), "(no coefficients)"), call)
  }
  list(terms = stats::delete.response(terms),
       xlevels = stats::.getXlevels(terms, frame),
       contrasts = attr(covariates, "contrasts"), covariates = covariates)
}

# The model matrix of a model frame, with errors in the user's terms: a
# factor of one level (which has no contrasts), and covariates that are not
# finite, named by variable and observation.
covariate_matrix <- function(terms, frame, xlevels, contrasts, argument,
                             call) {
  covariates <- tryCatch(
    stats::model.matrix(terms, frame, contrasts.arg = contrasts,
                        xlev = xlevels),
    error = function(e) {
      single <- names(frame)[vapply(frame, function(v) {
        (is.factor(v) || is.character(v) || is.logical(v)) &&
          length(unique(v)) < 2
      }, logical(1))]
      abort_argument(argument, if (length(single) > 0) {
        "variables of `mean` whose factors have at least two levels"
      } else {
        "variables of `mean` that give a numeric model matrix"
      }, if (length(single) > 0) {
        sprintf("`%s` with the single level \"%s\"", single[1],
                unique(as.character(frame[[single[1]]]))[1])
      } else {
        conditionMessage(e)
      }, call)
    })
  bad <- which(!is.finite(covariates), arr.ind = TRUE)
  if (length(bad) > 0) {
    abort_argument(argument, "finite covariates", sprintf(
      "%s in `%s` for observation %d", format(covariates[bad[1, , drop = FALSE]]),
      colnames(covariates)[bad[1, 2]], bad[1, 1]), call)
  }
  covariates
}

# The same for the default `~ 1` without data, whose terms are those of any
# n: made once per session, since a model frame costs more than a small
# fit's E-steps.
intercept_model <- function(n) {
  if (is.null(session_cache$intercept_model)) {
    session_cache$intercept_model <- formula_model(
      stats::as.formula("~ 1", env = baseenv()), NULL, 1L, NULL)
  }
  model <- session_cache$intercept_model
  model$covariates <- matrix(1, n, 1, dimnames = list(NULL, "(Intercept)"))
  model
}

# c with Z c = 1 (exactly a unit vector when Z has a column of ones), when
# the designs also span the constant matrix; NULL otherwise.
constant_coefficients <- function(model) {
  z <- model$covariates
  ones <- which(colSums(z != 1) == 0)
  constant <- if (length(ones) > 0) {
    as.double(seq_len(ncol(z)) == ones[1])
  } else {
    solved <- qr.coef(qr(z), rep(1, nrow(z)))
    if (max(abs(z %*% solved - 1)) <= 1e-10) solved
  }
  # free designs span every mean, the constant one among them; their basis
  # is the (a b) x (a b) identity, which is not worth building
  if (is.null(constant) || has_free_designs(model)) return(constant)
  if (!spans(rep(1, prod(model$shape)), mean_basis(model))) return(NULL)
  constant
}

# Whether the columns of `small` lie in the span of those of `large`.
spans <- function(small, large) {
  residual <- qr.resid(qr(large), as.matrix(small))
  max(abs(residual)) <= 1e-8 * max(1, abs(small))
}

# The (a b) x d basis P %x% Q of the mean's rows, in the observations' shape.
mean_basis <- function(model) {
  kronecker(model$col_design %||% diag(model$shape[2]),
            model$row_design %||% diag(model$shape[1]))
}

# d, the number of columns of mean_basis(model), without building it.
mean_basis_columns <- function(model) {
  (ncol(model$row_design) %||% model$shape[1]) *
    (ncol(model$col_design) %||% model$shape[2])
}

has_free_designs <- function(model) {
  is.null(model$row_design) && is.null(model$col_design)
}

# The covariates' model frame, with an error that names the first
# observation whose covariates are missing rather than dropping it.
model_frame <- function(terms, data, n, argument, call, xlevels = NULL,
                        drop_unused = FALSE) {
  frame <- tryCatch(
    stats::model.frame(terms, data = data, na.action = stats::na.pass,
                       xlev = xlevels, drop.unused.levels = drop_unused),
    error = function(e) {
      abort_argument(argument, sprintf(paste(
        "a data frame with the variables of `mean`, one value per",
        "observation (%d)"), n), conditionMessage(e), call)
    })
  if (nrow(frame) != n) {
    abort_argument(argument, sprintf(
      "variables of one value per observation (%d)", n),
      sprintf("variables with %d values", nrow(frame)), call)
  }
  unusable <- names(frame)[!vapply(frame, is_covariate_vector, logical(1))]
  if (length(unusable) > 0) {
    abort_argument(argument, paste(
      "a data frame whose variables in `mean` are numbers, logicals, dates,",
      "factors or strings"), sprintf("`%s` of type %s", unusable[1],
                                     typeof(frame[[unusable[1]]])), call)
  }
  incomplete <- which(!stats::complete.cases(frame))
  if (length(incomplete) > 0) {
    first <- incomplete[1]
    variable <- names(frame)[is.na(frame[first, , drop = TRUE])][1]
    abort_argument(argument, "covariates without missing values", sprintf(
      "NA in `%s` for observation %d (%d observations have one)", variable,
      first, length(incomplete)), call)
  }
  frame
}

# A variable of a model frame that a model matrix can take: numbers
# (dates and times among them, and matrices of them, as poly() makes),
# logicals, factors and strings; not complex numbers or lists.
is_covariate_vector <- function(value) {
  is.factor(value) || is.character(value) || is.logical(value) ||
    (is.numeric(unclass(value)) && !is.complex(value))
}

unname_rows <- function(matrix) {
  rownames(matrix) <- NULL
  attr(matrix, "assign") <- NULL
  attr(matrix, "contrasts") <- NULL
  matrix
}

# Columns that are linearly independent, so that each coefficient is
# identified.
check_full_rank <- function(matrix, argument, what, call) {
  rank <- matrix_rank(matrix)
  if (rank < ncol(matrix)) {
    abort_argument(argument, sprintf("%s that are linearly independent", what),
                   sprintf("%d %s of rank %d", ncol(matrix), what, rank), call)
  }
}

# qr()'s rank; one finite column (the intercept of `~ 1`) has rank 1 unless
# it is all 0, which on large n is worth knowing without a QR decomposition.
matrix_rank <- function(matrix) {
  if (ncol(matrix) == 1 && all(is.finite(matrix))) {
    return(as.integer(any(matrix != 0)))
  }
  qr(matrix)$rank
}

# A design along one side: NULL for free (each row or column its own
# coefficient), or a finite numeric matrix of `order` rows and independent
# columns, named d1, d2, ... when it has no column names.
check_design <- function(design, argument, order, call) {
  if (is.null(design)) return(NULL)
  expected <- sprintf(
    "NULL or a finite numeric matrix with %d rows and independent columns",
    order)
  if (!is.numeric(design) || !is.matrix(design) || nrow(design) != order ||
      ncol(design) < 1 || !all(is.finite(design))) {
    abort_argument(argument, expected, describe(design), call)
  }
  if (qr(design)$rank < ncol(design)) {
    abort_argument(argument, expected, sprintf(
      "a matrix of %d columns and rank %d", ncol(design), qr(design)$rank),
      call)
  }
  names <- colnames(design) %||% character(ncol(design))
  unnamed <- is.na(names) | names == ""
  names[unnamed] <- paste0("d", which(unnamed))
  matrix(as.double(design), order, dimnames = list(NULL, names))
}

# The designs of the fit's layout, NULL when both are free: P %x% Q along
# the rows when the whole observation is one column.
layout_designs <- function(model, separable) {
  if (has_free_designs(model)) return(NULL)
  if (separable) return(list(row = model$row_design, col = model$col_design))
  list(row = mean_basis(model), col = NULL)
}

# Whether the mean model is the plain mean of each entry.
is_plain_mean <- function(model) {
  identical(ncol(model$covariates), 1L) && all(model$covariates == 1) &&
    has_free_designs(model)
}

# The covariates of n new observations: from a data frame like the fit's
# `data`, a matrix like its `mean` when that was one, or nothing when the
# mean has no covariates.
new_covariates <- function(model, covariates, n, call) {
  if (is.null(model$terms)) {
    k <- ncol(model$covariates)
    if (!(is.numeric(covariates) && is.matrix(covariates) &&
          identical(dim(covariates), c(n, k)) && all(is.finite(covariates)))) {
      abort_argument("covariates", sprintf(paste(
        "a finite numeric %d x %d matrix of the new observations'",
        "covariates, like the fit's `mean`"), n, k), describe(covariates),
        call)
    }
    return(covariates)
  }
  if (length(attr(model$terms, "term.labels")) == 0) {
    if (!is.null(covariates)) {
      abort_argument("covariates", "NULL: the fit's mean has no covariates",
                     describe(covariates), call)
    }
    return(matrix(1, n, ncol(model$covariates)))
  }
  if (!(is.data.frame(covariates) && nrow(covariates) == n)) {
    abort_argument("covariates", sprintf(paste(
      "a data frame with the variables of the fit's `mean` and one row per",
      "new observation (%d)"), n), describe(covariates), call)
  }
  for (variable in names(model$xlevels)) {
    values <- covariates[[variable]]
    unknown <- setdiff(unique(as.character(values[!is.na(values)])),
                       model$xlevels[[variable]])
    if (length(unknown) > 0) {
      abort_argument("covariates", sprintf(
        "covariates whose `%s` takes the fit's levels (%s)", variable,
        paste(model$xlevels[[variable]], collapse = ", ")),
        sprintf("the level \"%s\"", unknown[1]), call)
    }
  }
  frame <- model_frame(model$terms, covariates, n, "covariates", call,
                       model$xlevels)
  unname_rows(covariate_matrix(model$terms, frame, model$xlevels,
                               model$contrasts, "covariates", call))
}

# The generalised least-squares coefficients given the covariances: with
# unrestricted rows B_ols (the weighted least-squares solution, which the
# E-step's cross-products give) and the designs D = P %x% Q, each row of B
# is the projection of that of B_ols onto the designs' span in the metric of
# the precision, vec(Q (Q' A^-1 Q)^-1 Q' A^-1 B_k B^-1 P (P' B^-1 P)^-1 P').
restricted_coefficients <- function(unrestricted, designs, params) {
  a <- params$a
  b <- params$b
  row_projection <- design_projection(designs$row, params$row_precision)
  col_projection <- design_projection(designs$col, params$col_precision)
  projected <- vapply(seq_len(nrow(unrestricted)), function(k) {
    as.vector(row_projection %*% matrix(unrestricted[k, ], a, b) %*%
                t(col_projection))
  }, numeric(a * b))
  matrix(t(projected), nrow(unrestricted))
}

# Q (Q' W Q)^-1 Q' W, or the identity for a free side (NULL). With W = R'R,
# (Q' W Q)^-1 Q' W is the least-squares solution of (R Q) X = R, which a QR
# decomposition of R Q gives without forming Q' W Q: rows whose variances
# lie far apart (units far apart along a designed side) square its
# condition number.
design_projection <- function(design, precision) {
  if (is.null(design)) return(diag(nrow(precision)))
  factor <- tryCatch(chol(precision), error = value_on_error(NULL))
  if (is.null(factor)) {
    abort_fit(paste(
      "A covariance estimate is no longer positive definite to working",
      "precision: the data carry too little information about it. A",
      "structure or `ridge` > 0 gives a fit that exists."))
  }
  whitened <- qr(factor %*% design)
  if (whitened$rank < ncol(design)) {
    abort_fit(paste(
      "A design's columns are dependent in the metric of the covariance",
      "estimate: its coefficients cannot be told apart. Data whose rows or",
      "columns along a design lie in units far apart give this; a design",
      "keeps that side in one unit."))
  }
  design %*% qr.coef(whitened, factor)
}

# The coefficients G_k of each covariate in the designs' terms, from the
# rows of B (in the observations' shape): one row per covariate, one column
# per pair of row and column design columns (entries, for a free side),
# named "r,c" ("[r,c]" where a free side has no names).
design_coefficients <- function(coefficients, model, names) {
  solved <- if (has_free_designs(model)) coefficients else
    t(qr.coef(qr(mean_basis(model)), t(coefficients)))
  matrix(solved, nrow(coefficients), dimnames = list(
    colnames(model$covariates), coefficient_columns(model, names)))
}

# The names of the columns of the coefficients: "r,c" for each pair of row
# and column design columns (entries, for a free side; "[r,c]" where a free
# side has no names).
coefficient_columns <- function(model, names) {
  sides <- coefficient_sides(model, names)
  unnamed <- (is.null(model$row_design) && is.null(names[[1]])) ||
    (is.null(model$col_design) && is.null(names[[2]]))
  sprintf(if (unnamed) "[%s,%s]" else "%s,%s", sides$row, sides$col)
}

# The row and the column (names, or positions for a free side without
# names) of each column of the coefficients.
coefficient_sides <- function(model, names) {
  side_names <- function(design, labels, order) {
    if (is.null(design)) labels %||% seq_len(order) else colnames(design)
  }
  rows <- side_names(model$row_design, names[[1]], model$shape[1])
  cols <- side_names(model$col_design, names[[2]], model$shape[2])
  list(row = rep(rows, length(cols)), col = rep(cols, each = length(rows)))
}

# The names of as.vector(coefficients), as R names the coefficients of a
# multivariate linear model: "column:covariate", the covariates varying
# fastest.
coefficient_names <- function(covariates, columns) {
  paste(rep(columns, each = length(covariates)),
        rep(covariates, times = length(columns)), sep = ":")
}

# Coefficients in the data's units that overflow a double (covariates in
# units far from the data's) would make every later mean infinite.
check_representable <- function(coefficients) {
  if (!all(is.finite(coefficients))) {
    abort_fit(paste(
      "The mean's coefficients overflow a double in the units of the",
      "covariates and the data: give the covariates in units closer to the",
      "data's."))
  }
}

# The K x (a b) rows of B from the coefficients of the designs' terms.
design_rows <- function(coefficients, model) {
  if (has_free_designs(model)) return(unname(coefficients))
  unname(coefficients %*% t(mean_basis(model)))
}

# The K x (a b) coefficients B in the standardised units of the data and
# back: observation i's mean t(B) z_i moves to (t(B) z_i - location) /
# spread, entry by entry, so B's rows are divided by the spreads and the
# location is taken off along `constant` (c with Z c = 1; NULL when the mean
# space has no constants, and then the location is 0). A mean without
# covariates is its own coefficients, with constant 1.
standardise_coefficients <- function(coefficients, constant, units) {
  coefficients <- matrix(coefficients, ncol = length(units$spread))
  k <- nrow(coefficients)
  if (!is.null(constant)) {
    coefficients <- coefficients - outer(constant, units$location)
  }
  coefficients / rep(units$spread, each = k)
}

unstandardise_coefficients <- function(coefficients, constant, units) {
  k <- nrow(coefficients)
  scaled <- rep(units$spread, each = k) * coefficients
  if (is.null(constant)) scaled else outer(constant, units$location) + scaled
}

# The location of each entry that the mean model can carry: the entries'
# own means when its designs are free, their common mean when the designs
# restrict it (they span the constant matrix), none without a constant.
mean_model_location <- function(location, entries, model) {
  if (is.null(model$constant)) return(0 * location)
  if (has_free_designs(model)) return(location)
  seen <- entries$count > 0
  rep(sum(entries$count[seen] * entries$mean[seen]) / sum(entries$count[seen]),
      length(location))
}

# Starting coefficients from the entry means (a row): the means projected
# onto the designs' span, all carried by the constant; zero without one.
starting_coefficients <- function(mean, model) {
  if (is_plain_mean(model)) return(mean)
  k <- ncol(model$covariates)
  if (is.null(model$constant)) return(matrix(0, k, length(mean)))
  projected <- if (has_free_designs(model)) mean else {
    basis <- mean_basis(model)
    basis %*% qr.coef(qr(basis), as.vector(mean))
  }
  outer(model$constant, as.vector(projected))
}

# The n x (a b) means of observations with these covariates, in the data's
# units.
observation_means_of <- function(fit, covariates) {
  covariates %*% design_rows(fit$coefficients, fit$mean_model)
}

# Whether the mean space of model `inner` lies in that of `outer`: the
# column spaces of the covariates and of the bases, each within the other's.
mean_within <- function(inner, outer) {
  spans(inner$covariates, outer$covariates) &&
    (has_free_designs(outer) || spans(mean_basis(inner), mean_basis(outer)))
}

format_mean <- function(model) {
  if (is_plain_mean(model)) return(NULL)
  designs <- c(if (!is.null(model$row_design)) {
    sprintf("rows on %d design columns", ncol(model$row_design))
  }, if (!is.null(model$col_design)) {
    sprintf("columns on %d design columns", ncol(model$col_design))
  })
  covariates <- if (is.null(model$terms)) {
    sprintf("%d covariates", ncol(model$covariates))
  } else {
    deparse1(stats::formula(model$terms))
  }
  paste0("mean ", covariates, if (length(designs) > 0) {
    paste0(" (", paste(designs, collapse = ", "), ")")
  })
}
