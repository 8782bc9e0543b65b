# Random small fits of hostile data and arguments, as users give them, and
# the verdict on each: the fit and every method run on it must give finite
# results, or stop with one of the package's classed errors, within a time
# limit; never an error from R or the compiled code underneath. Used by
# test-hostile-fits.R and, at length, by tools/fuzz-fits.R (after
# helper-random.R).

# ---------------------------------------------------------------------------
# The data

hostile_shape <- function() {
  list(a = pick(c(1, 1, 2, 2, 3, 4)), b = pick(c(1, 2, 2, 3, 4, 7)),
       n = pick(c(1:6, 8, 12, 20, 30)))
}

# Values of every size a double holds; mostly ones whose squares a double
# holds too, which the fit needs.
hostile_values <- function(size) {
  switch(pick(c("normal", "normal", "normal", "normal", "rounded", "skewed",
                "scaled", "scaled", "scaled",
                pick(c("extreme", "special", "constant", "normal")))),
         normal = stats::rnorm(size),
         rounded = round(stats::rnorm(size)),
         skewed = stats::rexp(size)^3,
         scaled = stats::rnorm(size) * 10^sample(-150:150, 1L),
         extreme = stats::rnorm(size) * 10^sample(c(-300:-150, 150:300), 1L),
         constant = rep(1, size),
         special = sample(c(0, 1, 1e-300, 1e300), size, replace = TRUE))
}

# One gross outlier, rows or columns in units 1e10 apart, or neither.
hostile_distortion <- function(x) {
  a <- dim(x)[1]
  b <- dim(x)[2]
  switch(pick(c("none", "none", "outlier", "row_units", "col_units")),
         none = x,
         outlier = replace(x, sample.int(length(x), 1L),
                           pick(c(1e12, -1e12, 1e300))),
         row_units = sweep(x, 1, 10^(10 * (seq_len(a) - 1)), "*"),
         col_units = sweep(x, 2, 10^(10 * (seq_len(b) - 1)), "*"))
}

# Entries made missing with each of the markers a user may use.
hostile_gaps <- function(x) {
  share <- pick(list(0, stats::runif(1, 0, 0.4), stats::runif(1, 0, 0.8)))
  hidden <- which(stats::runif(length(x)) < share)
  x[hidden] <- sample(c(NA, NaN, Inf, -Inf), length(hidden), replace = TRUE)
  x
}

hostile_dimnames <- function(a, b, n) {
  switch(pick(c("none", "none", "plain", "spaced")),
         none = NULL,
         plain = list(letters[seq_len(a)], LETTERS[seq_len(b)],
                      paste0("w", seq_len(n))),
         # as in ?mpem_fit's example: names that are not syntactic
         spaced = list(variable = paste("var", seq_len(a)),
                       day = paste("day", seq_len(b)), week = NULL))
}

# The array as mpem_fit() takes it: itself, an n x (a b) matrix with one of
# its sides, or a list of matrices.
hostile_data_form <- function(x) {
  d <- dim(x)
  switch(pick(c("array", "array", "matrix", "list")),
         array = list(x = x),
         matrix = c(list(x = t(matrix(x, d[1] * d[2]))),
                    pick(list(list(nrow = d[1]), list(ncol = d[2])))),
         list = list(x = lapply(seq_len(d[3]), function(i) {
           matrix(x[, , i], d[1], d[2], dimnames = dimnames(x)[1:2])
         })))
}

# ---------------------------------------------------------------------------
# The mean: formula covariates of every type, matrix covariates, designs

hostile_covariate_types <- list(
  numeric = function(n) stats::rnorm(n),
  scaled = function(n) stats::rnorm(n) * pick(c(1e8, 1e-8, 1e200)),
  integer = function(n) sample(1:5, n, replace = TRUE),
  logical = function(n) sample(c(TRUE, FALSE), n, replace = TRUE),
  factor = function(n) factor(sample(c("a", "b", "c"), n, replace = TRUE)),
  character = function(n) sample(c("x", "y"), n, replace = TRUE),
  date = function(n) as.Date("2024-03-04") + sample(0:6, n, replace = TRUE),
  datetime = function(n) {
    as.POSIXct("2024-03-04", tz = "UTC") + stats::runif(n, 0, 7 * 86400)
  },
  one_level = function(n) factor(rep("a", n)),
  unused_levels = function(n) {
    factor(sample(c("a", "b"), n, replace = TRUE), levels = c("a", "b", "z"))
  },
  complex = function(n) complex(real = stats::rnorm(n), imaginary = 1),
  with_na = function(n) replace(stats::rnorm(n), sample.int(n, 1L), NA),
  with_inf = function(n) replace(stats::rnorm(n), sample.int(n, 1L), Inf)
)

# A covariate of a plain type three times in four, of any type otherwise.
hostile_covariate <- function(n) {
  types <- if (stats::runif(1) < 0.75) {
    hostile_covariate_types[c("numeric", "integer", "logical", "factor",
                              "character")]
  } else hostile_covariate_types
  pick(types)(n)
}

hostile_formulas <- c("~ v1", "~ v1 + v2", "~ v1 * v2", "~ v1:v2",
                      "~ 0 + v1", "~ 0", "~ 1", "~ poly(v1, 2)",
                      "~ v1 + offset(v2)", "~ log(v1)")

# mean and data (with `rows` rows) of a formula in two random covariates.
hostile_formula_mean <- function(rows) {
  data <- data.frame(v1 = hostile_covariate(rows), v2 = hostile_covariate(rows),
                     stringsAsFactors = FALSE)
  list(mean = stats::as.formula(pick(hostile_formulas), env = globalenv()),
       data = data)
}

hostile_matrix_mean <- function(rows) {
  z <- stats::rnorm(rows)
  switch(sample.int(5L, 1L),
         cbind(1, z),
         cbind(1, z * 1e12),
         cbind(z),
         cbind(1, replace(z, 1, NA)),
         cbind(1, z, 2 * z))
}

hostile_design <- function(order) {
  k <- seq_len(order)
  switch(sample.int(5L, 1L),
         matrix(1, order),
         cbind(1, k),
         cbind(1, k * 1e12),
         cbind(1, k, k^2),
         diag(order)[, 1, drop = FALSE])
}

# ---------------------------------------------------------------------------
# The case

hostile_structure <- function(order) {
  pick(c(as.list(c("unstructured", "diagonal", "identity", "cs", "ar1",
                   "ar1h", "csh", "toeplitz", "toep")),
         list(0.5^abs(outer(seq_len(order), seq_len(order), "-")))))
}

hostile_weights <- function(n) {
  switch(sample.int(4L, 1L),
         sample(c(0, 1e-300, 1, 1e300, 5e-324), n, replace = TRUE),
         pick(c(0, 1e-300, 1e300)),
         replace(numeric(n), sample.int(n, 1L), 1),
         stats::runif(n))
}

hostile_start <- function(a, b) {
  switch(sample.int(3L, 1L),
         list(mean = matrix(0, a, b), row_cov = diag(a), col_cov = diag(b)),
         list(mean = matrix(1e6, a, b), row_cov = diag(a), col_cov = diag(b),
              scale = 1e-6),
         list(mean = matrix(0, a, b), row_cov = -diag(a), col_cov = diag(b)))
}

# Case `seed`: the arguments of mpem_fit(), new observations and their
# covariates for predict() and simulate(), and the seed of mpem_impute().
# The random numbers of the case's methods follow from `seed` too.
hostile_fit_case <- function(seed) {
  set.seed(seed)
  shape <- hostile_shape()
  a <- shape$a
  b <- shape$b
  n <- shape$n
  x <- array(hostile_values(a * b * n), c(a, b, n),
             dimnames = hostile_dimnames(a, b, n))
  x <- hostile_gaps(hostile_distortion(x))
  # counts, as users keep them; the markers of the gaps all become NA
  seen <- x[is.finite(x)]
  if (stats::runif(1) < 0.3 && all(seen == round(seen) & abs(seen) < 1e9)) {
    x <- suppressWarnings(array(as.integer(x), dim(x), dimnames(x)))
  }
  arguments <- hostile_data_form(x)
  covariate_rows <- if (stats::runif(1) < 0.05) n + 1 else n
  if (stats::runif(1) < 0.25) {
    arguments[c("mean", "data")] <- hostile_formula_mean(covariate_rows)
    if (stats::runif(1) < 0.05) arguments$data <- NULL
  } else if (stats::runif(1) < 0.1) {
    arguments$mean <- hostile_matrix_mean(covariate_rows)
  }
  if (stats::runif(1) < 0.15) arguments$row_design <- hostile_design(a)
  if (stats::runif(1) < 0.15) arguments$col_design <- hostile_design(b)
  if (stats::runif(1) < 0.3) arguments$row_structure <- hostile_structure(a)
  if (stats::runif(1) < 0.3) arguments$col_structure <- hostile_structure(b)
  if (stats::runif(1) < 0.3) arguments$ridge <- pick(c(0.01, 1, 10, 1e6))
  if (stats::runif(1) < 0.15) {
    arguments$family <- "t"
    arguments$df <- pick(list(NULL, NULL, 0.5, 3, 30))
  }
  if (stats::runif(1) < 0.2) arguments$weights <- hostile_weights(n)
  if (stats::runif(1) < 0.1) {
    arguments$separable <- FALSE
    # a structure with the whole covariance, now and then, must be refused
    if (stats::runif(1) < 0.8) {
      arguments$row_structure <- arguments$col_structure <- NULL
    }
  }
  if (stats::runif(1) < 0.1) arguments$start <- hostile_start(a, b)
  if (stats::runif(1) < 0.2) arguments$keep_cov <- TRUE
  arguments$threads <- pick(1:2)

  # new observations: the first few, one with gaps where it had none
  first <- seq_len(min(n, 3))
  newdata <- x[, , first, drop = FALSE]
  newdata[, , 1][stats::runif(a * b) < 0.5] <- NA
  new_covariates <- if (is.data.frame(arguments$data)) {
    arguments$data[first, , drop = FALSE]
  } else if (is.matrix(arguments$mean)) {
    arguments$mean[first, , drop = FALSE]
  }
  list(arguments = arguments, newdata = newdata,
       new_covariates = new_covariates,
       impute_seed = if (stats::runif(1) < 0.9) {
         pick(list(1, NULL, -5, 2^31 - 1))
       } else pick(list(NA, "a", Inf, 2^40, 2.5)),
       anova = stats::runif(1) < 0.3,
       covariance_intervals = stats::runif(1) < 0.05,
       mids = stats::runif(1) < 0.2)
}

# ---------------------------------------------------------------------------
# The verdict

package_error_classes <- c("tulvane_argument_error", "tulvane_fit_error",
                           "tulvane_memory_error", "tulvane_package_error")

# What `expr` gave in at most `limit` seconds: list(value, kind, message),
# kind "ok", "classed", "unclassed", "non-finite" (some of values(value) not
# finite) or "slow".
hostile_step <- function(expr, values, limit) {
  started <- proc.time()[["elapsed"]]
  slow <- function() proc.time()[["elapsed"]] - started >= limit
  setTimeLimit(elapsed = limit, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  value <- tryCatch(suppressWarnings(expr), error = identity,
                    # the compiled code turns R's time limit into an interrupt
                    interrupt = function(e) {
                      simpleError(if (slow()) "slow" else "interrupted")
                    })
  setTimeLimit(elapsed = Inf)
  outcome <- function(kind, message = "") {
    list(value = if (kind == "ok") value, kind = kind, message = message)
  }
  if (inherits(value, "error")) {
    message <- conditionMessage(value)
    if (slow()) return(outcome("slow", sprintf("over %g s", limit)))
    if (inherits(value, "tulvane_argument_error") &&
        !(is.character(value$argument) && length(value$argument) == 1)) {
      return(outcome("unclassed", paste("no argument named:", message)))
    }
    if (inherits(value, package_error_classes)) {
      return(outcome("classed", message))
    }
    return(outcome("unclassed", message))
  }
  if (slow()) return(outcome("slow", sprintf("over %g s", limit)))
  numbers <- values(value)
  if (!all(is.finite(numbers))) {
    return(outcome("non-finite", sprintf("%d of %d values not finite",
                                         sum(!is.finite(numbers)),
                                         length(numbers))))
  }
  outcome("ok")
}

fit_values <- function(fit) {
  c(fit$mean, fit$coefficients, fit$row_cov, fit$col_cov, fit$scale,
    fit$loglik, fit$completed, fit$conditional_sd,
    unlist(fit$conditional_cov), if (!is.infinite(fit$t_df)) fit$t_df)
}

frame_values <- function(frame) unlist(Filter(is.numeric, frame))

prediction_values <- function(predicted) {
  c(predicted$fit, predicted$se.fit, unlist(predicted$cov))
}

# The kinds of outcome of a case, from best to worst: "classed" is a fit
# refused with one of the package's errors, "classed method" a fit whose
# methods gave results or such errors.
hostile_kinds <- c("ok", "classed method", "classed", "slow", "non-finite",
                   "unclassed")

# The verdict on a case: list(kind, problems), the worst kind over the fit
# and its methods, and "<where>: <kind>: <message>" for each step that was
# neither ok nor classed. Each step may take `limit` seconds.
hostile_fit_outcome <- function(case, limit = 60) {
  kind <- "ok"
  problems <- character()
  step <- function(where, expr, values = unlist) {
    fuzz_step(where)
    result <- hostile_step(expr, values, limit)
    step_kind <- if (result$kind == "classed" && where != "mpem_fit()") {
      "classed method"
    } else result$kind
    if (match(step_kind, hostile_kinds) > match(kind, hostile_kinds)) {
      kind <<- step_kind
    }
    if (!(result$kind %in% c("ok", "classed"))) {
      problems <<- c(problems, sprintf("%s: %s: %s", where, result$kind,
                                       result$message))
    }
    result$value
  }
  arguments <- case$arguments
  fit <- step("mpem_fit()", do.call(mpem_fit, arguments), fit_values)
  if (is.null(fit)) return(list(kind = kind, problems = problems))

  step("print()", utils::capture.output(print(fit), print(summary(fit))),
       function(printed) numeric())
  step("coef()", stats::coef(fit))
  step("logLik()", as.numeric(stats::logLik(fit)))
  step("predict()", predict(fit, se.fit = TRUE), prediction_values)
  step("predict(newdata)",
       predict(fit, case$newdata, se.fit = TRUE,
               covariates = case$new_covariates), prediction_values)
  step("simulate(newdata)",
       simulate(fit, 1, seed = 1, parameters = "fixed", newdata = case$newdata,
                covariates = case$new_covariates))
  step("vcov()", stats::vcov(fit))
  step("confint()", stats::confint(fit))
  if (case$covariance_intervals) {
    step("confint(\"cov\")", stats::confint(fit, "cov", R = 2))
  }
  imputations <- step("mpem_impute()",
                      mpem_impute(fit, m = 2, seed = case$impute_seed),
                      function(imputations) unlist(imputations$completed))
  if (!is.null(imputations)) {
    step("as.data.frame(<imputations>)",
         as.data.frame(imputations, form = pick(c("long", "wide", "columns",
                                                  "rows"))),
         frame_values)
    if (case$mids && requireNamespace("mice", quietly = TRUE)) {
      step("as_mids()", as_mids(imputations), function(mids) numeric())
    }
  }
  if (requireNamespace("generics", quietly = TRUE)) {
    step("tidy()", generics::tidy(fit, conf.int = TRUE), frame_values)
    step("glance()", generics::glance(fit), frame_values)
  }
  if (case$anova) {
    smaller <- arguments
    smaller[c("row_structure", "col_structure", "separable", "start")] <- NULL
    smaller$row_structure <- smaller$col_structure <- "identity"
    smaller_fit <- step("mpem_fit() of a smaller model",
                        do.call(mpem_fit, smaller), fit_values)
    if (!is.null(smaller_fit)) {
      step("anova()", stats::anova(smaller_fit, fit),
           function(table) unlist(table[c("Df", "logLik", "AIC", "BIC")]))
    }
  }
  list(kind = kind, problems = problems)
}

hostile_fit_verdict <- function(seed, limit = 60) {
  hostile_fit_outcome(hostile_fit_case(seed), limit)
}
