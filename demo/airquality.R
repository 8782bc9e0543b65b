## The matrix-normal model on real data with gaps: New York air quality from
## May to September 1973 (datasets::airquality), as weekly matrices of
## 4 variables x 7 days. Ozone and solar radiation have gaps; the model
## borrows strength from the other variables of the same day (the row
## covariance) and from the neighbouring days of the same week (the column
## covariance).
##
## Run it with demo("airquality", package = "Tulvane", ask = FALSE). It
## writes the figure tulvane-airquality.png into the working directory.

library(Tulvane)

variables <- c("Ozone", "Solar.R", "Wind", "Temp")
days <- c("Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon")
weeks <- 21  # the 147 days from Tuesday 1 May to Monday 24 September
dates <- as.Date("1973-05-01") + seq_len(7 * weeks) - 1
measurements <- as.matrix(datasets::airquality[seq_len(7 * weeks), variables])
x <- array(t(measurements), c(length(variables), length(days), weeks),
           dimnames = list(variable = variables, day = days,
                           week = format(dates[7 * seq_len(weeks) - 6],
                                         "%d %b")))
cat("Weekly matrices:", paste(dim(x), collapse = " x "),
    "(variables x days x weeks); missing values by variable:\n")
print(apply(is.na(x), 1, sum))

## The fit, one line per EM iteration
cat("\n")
fit <- mpem_fit(x, verbose = TRUE)
cat("\n")
print(summary(fit))

## The gaps, imputed by their conditional means with conditional standard
## deviations
gaps <- which(fit$missing, arr.ind = TRUE)
imputations <- data.frame(
  date = dates[(gaps[, 3] - 1) * length(days) + gaps[, 2]],
  day = days[gaps[, 2]],
  variable = variables[gaps[, 1]],
  imputed = fit$completed[gaps],
  sd = fit$conditional_sd[gaps]
)
imputations <- imputations[order(imputations$variable, imputations$date), ]
cat("\nImputed values with conditional standard deviations:\n")
print(imputations, digits = 3, row.names = FALSE)

## The figure: the week with the most gaps, its imputations with 95%
## intervals (one strip per variable), and the fit's log-likelihood trace and
## correlation maps
gappiest <- which.max(apply(fit$missing, 3, sum))
figure <- file.path(getwd(), "tulvane-airquality.png")
grDevices::png(figure, width = 1500, height = 1400, res = 120)
graphics::layout(rbind(cbind(1:4, 1:4, 1:4), 5:7),
                 heights = c(1.3, 1, 1, 1.5, 3.8))
plot(fit, which = 4, observation = gappiest, layout = FALSE)
plot(fit, layout = FALSE)
grDevices::dev.off()
cat("\nFigure written to", figure, "\n")

## Hold-out check: hide 10% of the observed values, fit, and compare the
## imputations of the hidden values with the truth; the benchmark is the
## mean of each variable's observed values. Twenty random splits.
set.seed(1973)
observed <- which(!is.na(x))
held_out <- list()
for (split in 1:20) {
  hidden <- sample(observed, round(0.1 * length(observed)))
  training <- x
  training[hidden] <- NA
  split_fit <- mpem_fit(training)
  variable <- arrayInd(hidden, dim(x))[, 1]
  variable_means <- apply(training, 1, mean, na.rm = TRUE)
  held_out[[split]] <- data.frame(
    variable = variables[variable],
    truth = x[hidden],
    model = split_fit$completed[hidden],
    sd = split_fit$conditional_sd[hidden],
    variable_mean = variable_means[variable]
  )
}
held_out <- do.call(rbind, held_out)
rmse <- function(error) sqrt(mean(error^2))
holdout_row <- function(name, rows, units) {
  data.frame(
    variable = name,
    values = nrow(rows),
    rmse_model = rmse((rows$model - rows$truth) / units),
    rmse_variable_mean = rmse((rows$variable_mean - rows$truth) / units),
    within_95 = mean(abs(rows$model - rows$truth) <= 1.96 * rows$sd)
  )
}
## Errors of all variables together only make sense in common units: each
## variable's standard deviation.
variable_sd <- apply(x, 1, stats::sd, na.rm = TRUE)
holdout <- rbind(
  do.call(rbind, lapply(variables, function(name) {
    holdout_row(name, held_out[held_out$variable == name, ], 1)
  })),
  holdout_row("all (in sd)", held_out, variable_sd[held_out$variable])
)
holdout$ratio <- holdout$rmse_model / holdout$rmse_variable_mean
cat("\nHold-out check (20 splits, 10% of the observed values hidden in each):",
    "root mean squared error of the model's imputations and of per-variable",
    "mean imputation, their ratio, and the share of hidden values within the",
    "model's 95% intervals:\n", sep = "\n")
print(holdout, digits = 3, row.names = FALSE)
cat("\nThe model beats the variable means where a variable moves with the",
    "others or with the neighbouring days (ozone, temperature, wind).",
    "Solar radiation hardly does, and the model's day-of-week means and",
    "day-to-day covariance, shared by all variables, cost it more than they",
    "bring. The intervals cover less than 95%: 65 parameters are estimated",
    "from 21 weeks, and ozone is skewed while the model is normal (its",
    "intervals reach below zero).\n", fill = TRUE)
