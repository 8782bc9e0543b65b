# Random small fits of hostile data: few observations, values of wildly
# different sizes, repeated or constant values, most entries missing,
# extreme weights, every structure. Each must give finite estimates that
# the methods can use, or stop with one of the package's classed errors;
# never an error from R or the compiled code underneath.

structure_choices <- c("unstructured", "diagonal", "identity", "cs", "ar1",
                       "ar1h", "csh", "toeplitz")

# The arguments of mpem_fit() for the case of `seed`.
hostile_fit_case <- function(seed) {
  set.seed(seed)
  a <- sample(1:3, 1)
  b <- sample(1:3, 1)
  n <- sample(1:6, 1)
  size <- a * b * n
  values <- switch(sample(5, 1),
                   rnorm(size),
                   round(rnorm(size)),
                   rep(1, size),
                   rnorm(size) * 10^sample(-200:200, 1),
                   sample(c(0, 1, 1e-300, 1e300), size, replace = TRUE))
  x <- array(values, c(a, b, n))
  x[array(runif(size) < runif(1, 0, 0.8), dim(x))] <- NA
  arguments <- list(x = x)
  if (runif(1) < 0.3) arguments$ridge <- sample(c(0.1, 1, 10), 1)
  if (runif(1) < 0.3) arguments$row_structure <- sample(structure_choices, 1)
  if (runif(1) < 0.3) arguments$col_structure <- sample(structure_choices, 1)
  if (runif(1) < 0.2) {
    arguments$weights <- sample(c(0, 1e-300, 1, 1e300, 5e-324), n, TRUE)
  }
  if (runif(1) < 0.1) arguments$mean <- cbind(1, rnorm(n))
  if (runif(1) < 0.1) {
    arguments$separable <- FALSE
    arguments$row_structure <- arguments$col_structure <- NULL
  }
  arguments
}

# "ok", "classed" or the message of an error that is not the package's.
hostile_fit_outcome <- function(arguments) {
  tryCatch(suppressWarnings({
    fit <- do.call(mpem_fit, arguments)
    estimates <- c(fit$mean, fit$row_cov, fit$col_cov, fit$scale,
                   fit$loglik, fit$conditional_sd[is.finite(fit$conditional_sd)])
    if (!all(is.finite(estimates))) stop("estimates that are not finite")
    covariates <- if (is.matrix(arguments$mean)) arguments$mean
    predict(fit, arguments$x, se.fit = TRUE, covariates = covariates)
    simulate(fit, 1, seed = 1, parameters = "fixed", newdata = arguments$x,
             covariates = covariates)
    confint(fit)
    "ok"
  }), tulvane_argument_error = function(e) "classed",
  tulvane_fit_error = function(e) "classed",
  error = function(e) conditionMessage(e))
}

# The outcomes of `count` cases from `seed` on, and the seeds of those that
# misbehaved with what went wrong.
run_hostile_fits <- function(count, seed) {
  seeds <- seed + seq_len(count) - 1
  outcomes <- vapply(seeds, function(s) {
    hostile_fit_outcome(hostile_fit_case(s))
  }, "")
  bad <- !(outcomes %in% c("ok", "classed"))
  list(kinds = table(ifelse(bad, "other", outcomes)),
       failures = if (any(bad)) {
         as.list(stats::setNames(outcomes[bad], seeds[bad]))
       } else list())
}
