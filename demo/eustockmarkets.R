## Daily returns of four European stock indices (datasets::EuStockMarkets,
## 1991 to 1998: DAX, SMI, CAC and FTSE) as weekly matrices of 4 indices x
## 5 trading days. The markets move together within a day (the row
## covariance); days of a week are nearly independent (the column
## covariance). The series have no gaps, so the demonstration makes some,
## as holidays of one market would, and then
##   1. predicts held-out values of later weeks with predict() and checks
##      the predictions and their 95% intervals against the truth, under
##      the normal and under the heavier-tailed t (family = "t");
##   2. estimates how the FTSE follows the DAX by multiple imputation with
##      mpem_impute() and mpem_pool(), beside the answers from the complete
##      days and from the data before the gaps were made.
##
## Run it with demo("eustockmarkets", package = "Tulvane", ask = FALSE). It
## writes the figure tulvane-eustockmarkets.png into the working directory.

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
## The same under the multivariate t (family = "t"), which gives each week
## its own scale: a week far from the mean gets wider intervals, from the
## t distribution with the degrees of freedom that predict() gives
fit_t <- mpem_fit(gappy[, , training], family = "t")
predicted_t <- predict(fit_t, test_weeks, se.fit = TRUE)
df_t <- predicted_t$df[slice.index(test_weeks, 3)[hidden]]
truth <- x[, , held_out][hidden]
entry_mean <- array(fit$mean, dim(test_weeks))[hidden]
entry_sd <- array(sqrt(fit$scale * outer(diag(fit$row_cov), diag(fit$col_cov))),
                  dim(test_weeks))[hidden]
index <- factor(indices[slice.index(test_weeks, 1)[hidden]], indices)
covers <- function(centre, sd, df = Inf) {
  abs(truth - centre) <= stats::qt(0.975, df) * sd * sqrt(pmax(0, 1 - 2 / df))
}
by_index <- function(values) c(tapply(values, index, mean), all = mean(values))
holdout <- data.frame(
  index = c(indices, "all"),
  hidden = c(as.vector(table(index)), length(truth)),
  rmse_predict = sqrt(by_index((truth - predicted$fit[hidden])^2)),
  rmse_mean = sqrt(by_index((truth - entry_mean)^2)),
  coverage_predict = by_index(covers(predicted$fit[hidden],
                                     predicted$se.fit[hidden])),
  coverage_mean = by_index(covers(entry_mean, entry_sd)),
  coverage_t = by_index(covers(predicted_t$fit[hidden],
                               predicted_t$se.fit[hidden], df_t)),
  row.names = NULL
)
cat(sprintf("\nHeld-out check: %d values hidden in the last %d weeks\n",
            length(truth), length(held_out)))
print(holdout, digits = 3, row.names = FALSE)
cat(paste(
  "predict() uses the other markets of the same day: its errors are far",
  "smaller than those of the entry means. The held-out weeks (1997 and",
  "1998) were more volatile than the years fitted, and returns have heavier",
  "tails than the normal model, so neither kind of normal 95% interval",
  "covers 95% of the hidden values; the far narrower intervals of predict()",
  "come closer."),
  sprintf(paste(
    "Under the t (%.1f degrees of freedom, log-likelihood %.0f against",
    "%.0f) the volatile weeks get wider intervals, and they cover %.1f%%.\n\n"),
    fit_t$t_df, as.numeric(logLik(fit_t)), as.numeric(logLik(fit)),
    100 * holdout$coverage_t[5]))

## The figure: the last 12 held-out weeks, one strip per index: the hidden
## values (black) against their predictions with 95% intervals (red), the
## values left in view (grey), and the band of each entry's training mean
## plus or minus 1.96 standard deviations, which knows nothing of the day
shown_weeks <- utils::tail(seq_along(held_out), 12)
figure <- file.path(getwd(), "tulvane-eustockmarkets.png")
grDevices::png(figure, width = 1500, height = 1200, res = 120)
old_par <- graphics::par(mfrow = c(4, 1), mar = c(1.5, 4.5, 1.5, 1),
                         oma = c(3, 0, 2.5, 0))
day_of <- function(values) as.vector(values[, shown_weeks])
for (i in seq_along(indices)) {
  shown <- function(values) day_of(matrix(values[i, , ], 5))
  truth_i <- shown(x[, , held_out])
  hidden_i <- shown(hidden)
  centre <- shown(predicted$fit)
  half <- stats::qnorm(0.975) * shown(predicted$se.fit)
  band <- fit$mean[i, ] + stats::qnorm(0.975) * c(-1, 1) %o%
    sqrt(fit$scale * fit$row_cov[i, i] * diag(fit$col_cov))
  day <- seq_along(truth_i)
  graphics::plot(day, truth_i, type = "n", xaxt = "n", xlab = "",
                 ylab = paste(indices[i], "(%)"),
                 ylim = range(truth_i, centre - half, centre + half,
                              band, na.rm = TRUE))
  graphics::polygon(c(day, rev(day)), c(rep(band[1, ], length(shown_weeks)),
                                        rev(rep(band[2, ], length(shown_weeks)))),
                    col = "grey92", border = NA)
  graphics::abline(v = 5 * seq_along(shown_weeks) + 0.5, col = "grey80")
  graphics::points(day[!hidden_i], truth_i[!hidden_i], pch = 20,
                   col = "grey55")
  graphics::arrows(day[hidden_i], (centre - half)[hidden_i], day[hidden_i],
                   (centre + half)[hidden_i], angle = 90, code = 3,
                   length = 0.02, col = "firebrick")
  graphics::points(day[hidden_i], centre[hidden_i], pch = 19, cex = 0.7,
                   col = "firebrick")
  graphics::points(day[hidden_i], truth_i[hidden_i], pch = 19)
}
graphics::axis(1, at = 5 * seq_along(shown_weeks) - 2,
               labels = paste("week", held_out[shown_weeks]))
graphics::mtext(paste("Held-out days: hidden values (black), predicted with",
                      "95% intervals (red); in view (grey); entry means",
                      "+/- 1.96 sd (band)"), outer = TRUE, line = 0.8,
                font = 2)
graphics::par(old_par)
grDevices::dev.off()
cat("Figure written to", figure, "\n\n")

## 2. How the FTSE follows the DAX: the slope of the FTSE's daily return on
## the DAX's, by least squares over the training days, one row per day with a
## column per index (the "columns" form of the imputations)
imputations <- mpem_impute(fit, m = 20, seed = 1998)
pooled <- mpem_pool(with(imputations, stats::lm(FTSE ~ DAX), form = "columns"))
slope <- function(data) {
  days <- as.data.frame(t(matrix(data, 4, dimnames = list(indices, NULL))))
  model <- stats::lm(FTSE ~ DAX, data = days)
  c(estimate = stats::coef(model)[["DAX"]],
    variance = stats::vcov(model)["DAX", "DAX"])
}
days <- 5 * length(training)
complete_cases <- slope(gappy[, , training])
no_gaps <- slope(x[, , training])
slopes_compared <- data.frame(
  estimate = c(pooled$estimate[["DAX"]], complete_cases[["estimate"]],
               no_gaps[["estimate"]]),
  se = c(pooled$se[["DAX"]], sqrt(complete_cases[["variance"]]),
         sqrt(no_gaps[["variance"]])),
  days_used = c(days, sum(stats::complete.cases(
    t(matrix(gappy[c("DAX", "FTSE"), , training], 2)))), days),
  row.names = c("20 imputations, pooled", "complete days only",
                "before the gaps were made")
)
cat("\nSlope of the FTSE's daily return on the DAX's:\n")
print(slopes_compared, digits = 3)
cat(sprintf("Fraction of missing information: %.2f\n", pooled$fmi[["DAX"]]))
