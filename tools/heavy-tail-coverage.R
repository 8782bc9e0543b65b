# Coverage of 95% intervals under heavy tails: data from the multivariate t
# with 4 degrees of freedom (the matrix normal of study_truth() over the
# square root of a Gamma(2, rate 2) weight per observation), 3 x 4
# observations with 20% of the entries hidden completely at random.
# Estimands at time 1: the slope of variable 1 on variable 2 (least squares)
# and their correlation (Fisher's z), from 10 imputations by simulate()
# pooled by Rubin's rules, under fits with family = "normal" and "t", beside
# the complete data's intervals (the oracle); and the correlation of rows 1
# and 2 by confint(fit, "cov"), the model's own parameter.
# Run from the package's root, with Tulvane installed:
#   Rscript tools/heavy-tail-coverage.R [replications] [R]
# (defaults 300 and 100 bootstrap data sets for confint(); about 3 hours of
# one core).
library(Tulvane)
source("tools/study-helpers.R")
source("tests/testthat/helper-t-family.R")
arguments <- study_arguments(c(replications = 300, R = 100))
replications <- arguments$replications
R <- arguments$R
n <- 100
truth <- study_truth(3, 4)
true_slope <- truth$row_cov[1, 2] / truth$row_cov[2, 2]
true_correlation <- stats::cov2cor(truth$row_cov)[1, 2]

# Estimates, variances and complete-data df of the slope and Fisher's z.
analyse <- function(x) {
  first <- x[1, 1, ]
  second <- x[2, 1, ]
  model <- stats::lm(first ~ second)
  rbind(estimate = c(stats::coef(model)[[2]], atanh(stats::cor(first, second))),
        variance = c(stats::vcov(model)[2, 2], 1 / (n - 3)),
        df = c(n - 2, Inf))
}

covers <- function(estimate, se, df) {
  half <- stats::qt(0.975, df) * se
  c(estimate[1] - half[1] <= true_slope && true_slope <= estimate[1] + half[1],
    tanh(estimate[2] - half[2]) <= true_correlation &&
      true_correlation <= tanh(estimate[2] + half[2]))
}

pooled_covers <- function(fit) {
  analyses <- lapply(suppressWarnings(simulate(fit, 10)), analyse)
  pooled <- lapply(1:2, function(k) {
    mpem_pool(vapply(analyses, function(a) a["estimate", k], 0),
              vapply(analyses, function(a) a["variance", k], 0),
              df_complete = analyses[[1]]["df", k])
  })
  covers(vapply(pooled, `[[`, 0, "estimate"), vapply(pooled, `[[`, 0, "se"),
         vapply(pooled, `[[`, 0, "df"))
}

model_covers <- function(fit) {
  interval <- suppressWarnings(confint(fit, "cov", R = R))["row_cor[1,2]", ]
  interval[1] <= true_correlation && true_correlation <= interval[2]
}

set.seed(1998)
started <- proc.time()[["elapsed"]]
results <- matrix(NA, replications, 8, dimnames = list(NULL, c(
  "oracle slope", "oracle correlation", "normal slope", "normal correlation",
  "t slope", "t correlation", "normal model", "t model")))
t_df <- numeric(replications)
for (replication in seq_len(replications)) {
  repeat {
    complete <- simulate_matrix_t(n, truth$mean, truth$row_cov,
                                  truth$col_cov, nu = 4)
    x <- hide_entries(complete, 0.2)
    fits <- tryCatch(suppressWarnings(list(
      normal = mpem_fit(x), t = mpem_fit(x, family = "t"))),
      tulvane_fit_error = function(e) NULL)
    if (!is.null(fits) && fits$normal$converged && fits$t$converged) break
  }
  oracle <- analyse(complete)
  results[replication, ] <- c(
    covers(oracle["estimate", ], sqrt(oracle["variance", ]), oracle["df", ]),
    pooled_covers(fits$normal), pooled_covers(fits$t),
    model_covers(fits$normal), model_covers(fits$t))
  t_df[replication] <- fits$t$t_df
}
cat(sprintf(paste0(
  "%d replications of n = %d from the t with 4 df, 20%% missing; coverage ",
  "of 95%% intervals (Monte Carlo se about %.3f)\n"), replications, n,
  sqrt(0.95 * 0.05 / replications)))
cat(sprintf("%-22s %-10s %s\n", "", "slope", "correlation"))
for (method in c("oracle", "normal", "t")) {
  cat(sprintf("%-22s %-10.3f %.3f\n",
              c(oracle = "complete data", normal = "imputed, normal fit",
                t = "imputed, t fit")[[method]],
              mean(results[, paste(method, "slope")]),
              mean(results[, paste(method, "correlation")])))
}
cat(sprintf("%-22s %-10s %.3f\n", "confint, normal fit", "",
            mean(results[, "normal model"])))
cat(sprintf("%-22s %-10s %.3f\n", "confint, t fit", "",
            mean(results[, "t model"])))
cat(sprintf("estimated df: median %.2f, quartiles %.2f and %.2f\n",
            stats::median(t_df), stats::quantile(t_df, 0.25),
            stats::quantile(t_df, 0.75)))
cat(sprintf("%.0f seconds\n", proc.time()[["elapsed"]] - started))
