## Daily returns of four European stock indices (datasets::EuStockMarkets,
## 1991 to 1998: DAX, SMI, CAC and FTSE) as weekly matrices of 4 indices x
## 5 trading days. The markets move together within a day (the row
## covariance); days of a week are nearly independent (the column
## covariance). The series have no gaps, so the demonstration makes some,
## as holidays of one market would, and then
##   1. predicts held-out values of later weeks with predict() and checks
##      the predictions and their 95% intervals against the truth;
##   2. estimates how the FTSE follows the DAX by multiple imputation with
##      simulate() and mpem_pool(), beside the answers from the complete
##      days and from the data before the gaps were made.
##
## Run it with demo("eustockmarkets", package = "Tulvane", ask = FALSE).

library(Tulvane)

indices <- colnames(datasets::EuStockMarkets)
returns <- 100 * diff(log(as.matrix(datasets::EuStockMarkets)))
weeks <- nrow(returns) %/% 5
x <- array(t(returns[seq_len(5 * weeks), ]), c(4, 5, weeks),
           dimnames = list(index = indices, day = paste("day", 1:5),
                           week = NULL))
cat("Weekly matrices of daily log returns (%):",
    paste(dim(x), collapse = " x "), "(indices x trading days x weeks)\n")

## Gaps: each market is closed on about 5% of the days, whatever the others do
set.seed(1991)
gappy <- x
gappy[stats::runif(length(x)) < 0.05] <- NA
training <- seq_len(weeks - 70)
held_out <- setdiff(seq_len(weeks), training)

fit <- mpem_fit(gappy[, , training])
cat(sprintf("\nFit on %d weeks with %d gaps: %d iterations\n",
            length(training), sum(is.na(gappy[, , training])), fit$iterations))
cat("Correlations of the indices within a day:\n")
print(round(stats::cov2cor(fit$row_cov), 2))
cat("Correlations of the days within a week:\n")
print(round(stats::cov2cor(fit$col_cov), 2))

## 1. Held-out weeks: hide a quarter of their values, predict them from the
## values left, and compare with each entry's training mean and standard
## deviation, which ignore the other markets of the same day.
test_weeks <- gappy[, , held_out]
hidden <- !is.na(test_weeks) & array(stats::runif(length(test_weeks)) < 0.25,
                                     dim(test_weeks))
test_weeks[hidden] <- NA
predicted <- predict(fit, test_weeks, se.fit = TRUE)
truth <- x[, , held_out][hidden]
entry_mean <- array(fit$mean, dim(test_weeks))[hidden]
entry_sd <- array(sqrt(fit$scale * outer(diag(fit$row_cov), diag(fit$col_cov))),
                  dim(test_weeks))[hidden]
index <- factor(indices[slice.index(test_weeks, 1)[hidden]], indices)
covers <- function(centre, sd) abs(truth - centre) <= stats::qnorm(0.975) * sd
by_index <- function(values) c(tapply(values, index, mean), all = mean(values))
holdout <- data.frame(
  index = c(indices, "all"),
  hidden = c(as.vector(table(index)), length(truth)),
  rmse_predict = sqrt(by_index((truth - predicted$fit[hidden])^2)),
  rmse_mean = sqrt(by_index((truth - entry_mean)^2)),
  coverage_predict = by_index(covers(predicted$fit[hidden],
                                     predicted$se.fit[hidden])),
  coverage_mean = by_index(covers(entry_mean, entry_sd)),
  row.names = NULL
)
cat(sprintf("\nHeld-out check: %d values hidden in the last %d weeks\n",
            length(truth), length(held_out)))
print(holdout, digits = 3, row.names = FALSE)
cat(paste(
  "predict() uses the other markets of the same day: its errors are far",
  "smaller than those of the entry means. The held-out weeks (1997 and",
  "1998) were more volatile than the years fitted, and returns have heavier",
  "tails than the normal model, so neither kind of 95% interval covers 95%",
  "of the hidden values; the far narrower intervals of predict() come",
  "closer.\n\n"))

## 2. How the FTSE follows the DAX: the slope of the FTSE's daily return on
## the DAX's, by least squares on the training days as a long data frame
slope <- function(data) {
  days <- as.data.frame(t(matrix(data, 4, dimnames = list(indices, NULL))))
  model <- stats::lm(FTSE ~ DAX, data = days)
  c(estimate = stats::coef(model)[["DAX"]],
    variance = stats::vcov(model)["DAX", "DAX"])
}
days <- 5 * length(training)
imputations <- simulate(fit, nsim = 20, seed = 1998)
slopes <- t(vapply(imputations, slope, numeric(2)))
pooled <- mpem_pool(slopes[, "estimate"], slopes[, "variance"],
                    df_complete = days - 2)
complete_cases <- slope(gappy[, , training])
no_gaps <- slope(x[, , training])
slopes_compared <- data.frame(
  estimate = c(pooled$estimate, complete_cases[["estimate"]],
               no_gaps[["estimate"]]),
  se = c(pooled$se, sqrt(complete_cases[["variance"]]),
         sqrt(no_gaps[["variance"]])),
  days_used = c(days, sum(stats::complete.cases(
    t(matrix(gappy[c("DAX", "FTSE"), , training], 2)))), days),
  row.names = c("20 imputations, pooled", "complete days only",
                "before the gaps were made")
)
cat("\nSlope of the FTSE's daily return on the DAX's:\n")
print(slopes_compared, digits = 3)
cat(sprintf("Fraction of missing information: %.2f\n", pooled$fmi))
