# Coverage and width of 95% intervals pooled by Rubin's rules from multiple
# imputations by simulate(), proper ("bootstrap") against improper ("fixed")
# draws of the parameters, beside the complete-data interval (the oracle).
# Data: 3 x 4 observations (variables x times) from study_truth(); the
# entries of variables 1 and 2 are hidden, completely at random (MCAR) or
# with a probability that rises with variable 3 at the same time (MAR);
# data sets whose fit has no maximum are hidden again.
# Estimands at time 1: the mean of variable 1, the slope of variable 1 on
# variable 2 (least squares, df n - 2) and their correlation (Fisher's z).
# Run from the package's root, with Tulvane installed:
#   Rscript tools/imputation-coverage.R [replications] [imputations]
# (defaults 500 and 10; about 25 minutes).
library(Tulvane)
source("tools/study-helpers.R")
arguments <- study_arguments(c(replications = 500, imputations = 10))
replications <- arguments$replications
imputations <- arguments$imputations
truth <- study_truth(3, 4)
true_values <- c(mean = truth$mean[1, 1],
                 slope = truth$row_cov[1, 2] / truth$row_cov[2, 2],
                 correlation = stats::cov2cor(truth$row_cov)[1, 2])

# Hides entries of variables 1 and 2 with probability `share` on average:
# the same for all (MCAR), or plogis(shift + 1.5 z) with z variable 3 at the
# same time (MAR), the shift set for that average.
hide <- function(x, share, mechanism) {
  hideable <- slice.index(x, 1) <= 2
  probability <- if (mechanism == "MCAR") {
    array(share, dim(x))
  } else {
    third <- sweep(x[3, , , drop = FALSE], 2, rowMeans(x[3, , ]))
    driver <- third[rep(1, 3), , , drop = FALSE]
    shift <- stats::uniroot(function(s) {
      mean(stats::plogis(s + 1.5 * driver[hideable])) - share
    }, c(-10, 10))$root
    stats::plogis(shift + 1.5 * driver)
  }
  x[hideable & array(stats::runif(length(x)), dim(x)) < probability] <- NA
  x
}

# Estimates, variances and complete-data df of the three estimands from one
# complete data set.
analyse <- function(x) {
  first <- x[1, 1, ]
  second <- x[2, 1, ]
  n <- length(first)
  model <- stats::lm(first ~ second)
  r <- stats::cor(first, second)
  rbind(estimate = c(mean(first), stats::coef(model)[[2]], atanh(r)),
        variance = c(stats::var(first) / n, stats::vcov(model)[2, 2],
                     1 / (n - 3)),
        df = c(n - 1, n - 2, Inf))
}

# Whether the 95% interval covers the truth, and its width, on the scale of
# the estimand (the correlation's interval is back-transformed from z).
judge <- function(estimate, se, df) {
  half <- stats::qt(0.975, df) * se
  lower <- estimate - half
  upper <- estimate + half
  lower[3] <- tanh(lower[3])
  upper[3] <- tanh(upper[3])
  c(covered = lower <= true_values & true_values <= upper,
    width = upper - lower)
}

pooled <- function(completed) {
  analyses <- lapply(completed, analyse)
  estimates <- t(vapply(analyses, function(a) a["estimate", ], numeric(3)))
  variances <- t(vapply(analyses, function(a) a["variance", ], numeric(3)))
  result <- lapply(1:3, function(k) {
    mpem_pool(estimates[, k], variances[, k],
              df_complete = analyses[[1]]["df", k])
  })
  judge(vapply(result, `[[`, 0, "estimate"), vapply(result, `[[`, 0, "se"),
        vapply(result, `[[`, 0, "df"))
}

set.seed(1987)
started <- proc.time()[["elapsed"]]
cat(sprintf(paste0(
  "%d replications, %d imputations each; coverage of 95%% intervals ",
  "(Monte Carlo se about %.3f), width relative to the complete data's\n"),
  replications, imputations, sqrt(0.95 * 0.05 / replications)))
cat(sprintf("%-4s %-5s %-8s %-10s %-22s %-22s %-22s\n", "n", "share", "pattern",
            "method", "mean", "slope", "correlation"))
for (n in c(20, 100)) for (mechanism in c("MCAR", "MAR")) {
  share <- 0.4
  results <- list(oracle = NULL, bootstrap = NULL, fixed = NULL)
  for (replication in seq_len(replications)) {
    complete <- simulate_matrix_normal(n, truth$mean, truth$row_cov,
                                       truth$col_cov)
    repeat {
      x <- hide(complete, share, mechanism)
      fit <- tryCatch(suppressWarnings(mpem_fit(x)),
                      tulvane_fit_error = function(e) NULL)
      if (!is.null(fit) && fit$converged) break
    }
    oracle <- analyse(complete)
    results$oracle <- rbind(results$oracle, judge(
      oracle["estimate", ], sqrt(oracle["variance", ]), oracle["df", ]))
    for (parameters in c("bootstrap", "fixed")) {
      completed <- suppressWarnings(simulate(fit, imputations,
                                             parameters = parameters))
      results[[parameters]] <- rbind(results[[parameters]],
                                     pooled(completed))
    }
  }
  oracle_width <- colMeans(results$oracle[, 4:6])
  for (method in names(results)) {
    covered <- colMeans(results[[method]][, 1:3])
    width <- colMeans(results[[method]][, 4:6]) / oracle_width
    cat(sprintf("%-4d %-5s %-8s %-10s %s\n", n, format(share), mechanism,
                method, paste(sprintf("%.3f (width %.2f)     ", covered,
                                      width), collapse = "")))
  }
}
cat(sprintf("%.0f seconds\n", proc.time()[["elapsed"]] - started))
