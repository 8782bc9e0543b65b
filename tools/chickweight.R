# ChickWeight as 50 observations of 12 log weights (the weighing days), a
# few missing where a chick died: the diet effect, and how well AR(1) and
# AR(1) with a variance per day predict the later weeks.
#
#   Rscript tools/chickweight.R
#
# Prints the likelihood-ratio test of the diet (a mean curve per diet, free
# and as a quadratic growth curve, against one curve for all), and the 95%
# coverage and RMSE of the held-out weights of days 14 to 21: for each chick
# in turn its later weights are hidden and predicted from its earlier ones,
# under a fit to the other chicks and its own earlier weights.
suppressPackageStartupMessages(library(Tulvane))

chicks <- datasets::ChickWeight
days <- sort(unique(chicks$Time))
ids <- unique(as.character(chicks$Chick))
x <- array(NA_real_, c(length(days), 1, length(ids)),
           dimnames = list(paste0("day", days), "log_weight", ids))
x[cbind(match(chicks$Time, days), 1, match(as.character(chicks$Chick), ids))] <-
  log(chicks$weight)
diets <- data.frame(diet = chicks$Diet[match(ids, as.character(chicks$Chick))])
growth <- cbind(intercept = 1, linear = days / 21, quadratic = (days / 21)^2)

cat("Diet effect (log weight, 50 chicks x 12 days)\n")
for (structure in c("ar1", "ar1h")) {
  one <- mpem_fit(x, row_structure = structure)
  by_diet <- mpem_fit(x, mean = ~ diet, data = diets, row_structure = structure)
  curve <- mpem_fit(x, mean = ~ 1, row_structure = structure,
                    row_design = growth)
  curve_by_diet <- mpem_fit(x, mean = ~ diet, data = diets,
                            row_structure = structure, row_design = growth)
  for (pair in list(list(one, by_diet, "free means per day"),
                    list(curve, curve_by_diet, "quadratic growth curves"))) {
    test <- anova(pair[[1]], pair[[2]])
    cat(sprintf("  %-5s %-24s chi-squared %7.2f on %2d df, p = %.3g\n",
                structure, pair[[3]], test$Chisq[2], test$`Chi Df`[2],
                test$`Pr(>Chisq)`[2]))
  }
}

later <- days >= 14
held_out <- function(structure, mean) {
  covered <- errors <- numeric(0)
  for (i in seq_along(ids)) {
    truth <- x[later, 1, i]
    known <- !is.na(truth)
    if (!any(known)) next
    hidden <- x
    hidden[later, 1, i] <- NA
    fit <- mpem_fit(hidden, mean = mean, data = diets,
                    row_structure = structure)
    predicted <- predict(fit, hidden[, , i, drop = FALSE],
                         covariates = diets[i, , drop = FALSE], se.fit = TRUE)
    error <- (truth - predicted$fit[later, 1, 1])[known]
    covered <- c(covered, abs(error) <= qnorm(0.975) *
                   predicted$se.fit[later, 1, 1][known])
    errors <- c(errors, error)
  }
  c(coverage = mean(covered), rmse = sqrt(mean(errors^2)), n = length(errors))
}

cat("\nHeld-out log weights of days 14-21, one chick at a time\n")
for (mean in c(~ 1, ~ diet)) {
  for (structure in c("ar1", "ar1h", "unstructured")) {
    result <- held_out(structure, mean)
    cat(sprintf("  %-12s mean %-7s 95%% coverage %.3f  RMSE %.4f  (%d weights)\n",
                structure, deparse(mean), result[["coverage"]],
                result[["rmse"]], result[["n"]]))
  }
}
