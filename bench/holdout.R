# Hold-out accuracy of the fit's imputations on two real data sets, for an
# unstructured fit, an AR(1) column covariance over the ordered dimension
# (months, trading days), and a ridge chosen by cross-validation:
#   Seatbelts: log DriversKilled, drivers, front, rear as 4 series x 12 months
#     x 16 years (1969-1984);
#   EuStockMarkets: daily log returns (%) of DAX, SMI, CAC, FTSE as 4 indices
#     x 5 trading days x 371 weeks.
# For each seed, 10% of the entries are hidden at random; each fit imputes
# them, and the table gives the root mean squared error of the imputations
# (relative to imputing each entry's observed mean) and the coverage of their
# 95% intervals (imputation +- 1.96 conditional sd), over all seeds.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/holdout.R [seeds]

library(Tulvane)

seeds <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(seeds)) seeds <- 5

belts <- log(datasets::Seatbelts[, c("DriversKilled", "drivers", "front", "rear")])
seatbelts <- array(t(belts[1:192, ]), c(4, 12, 16),
                   dimnames = list(colnames(belts), month.abb, 1969:1984))
returns <- 100 * diff(log(as.matrix(datasets::EuStockMarkets)))
weeks <- nrow(returns) %/% 5
stocks <- array(t(returns[seq_len(5 * weeks), ]), c(4, 5, weeks),
                dimnames = list(colnames(returns), paste("day", 1:5), NULL))

variants <- list(
  "unstructured" = function(x) mpem_fit(x),
  "AR(1) columns" = function(x) mpem_fit(x, col_structure = "ar1"),
  "ridge by 4-fold CV" = function(x) {
    choice <- mpem_choose_ridge(x, ridge = c(0, 0.3, 1, 3, 10, 30), folds = 4)
    fit <- mpem_fit(x, ridge = choice$ridge)
    fit$chosen <- choice$ridge
    fit
  })

holdout <- function(x, seed) {
  set.seed(seed)
  hidden <- which(stats::runif(length(x)) < 0.1)
  masked <- x
  masked[hidden] <- NA
  entry_mean <- apply(masked, c(1, 2), mean, na.rm = TRUE)
  baseline <- entry_mean[(hidden - 1) %% (dim(x)[1] * dim(x)[2]) + 1]
  rows <- lapply(names(variants), function(name) {
    fit <- suppressWarnings(variants[[name]](masked))
    error <- fit$completed[hidden] - x[hidden]
    sd <- fit$conditional_sd[hidden]
    data.frame(variant = name, seed = seed,
               squared = sum(error^2), baseline = sum((baseline - x[hidden])^2),
               covered = sum(abs(error) <= 1.96 * sd), count = length(hidden),
               ridge = if (is.null(fit$chosen)) NA else fit$chosen)
  })
  do.call(rbind, rows)
}

summarise <- function(data, label) {
  results <- do.call(rbind, lapply(seq_len(seeds), function(seed) holdout(data, seed)))
  table <- do.call(rbind, lapply(split(results, factor(results$variant, names(variants))),
                                 function(r) {
    data.frame(data = label, fit = r$variant[1],
               rmse = sqrt(sum(r$squared) / sum(r$count)),
               "rmse / entry means" = sqrt(sum(r$squared) / sum(r$baseline)),
               "95% coverage" = sum(r$covered) / sum(r$count),
               ridges = if (all(is.na(r$ridge))) "" else paste(r$ridge, collapse = ", "),
               check.names = FALSE)
  }))
  rownames(table) <- NULL
  table
}

table <- rbind(summarise(seatbelts, "Seatbelts 4 x 12 x 16"),
               summarise(stocks, "EuStockMarkets 4 x 5 x 371"))
cat(sprintf("Hold-out of 10%% of the entries, %d seeds\n\n", seeds))
cat("| data | fit | RMSE | RMSE / entry means | 95% coverage | ridges chosen |\n")
cat("|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(table))) {
  cat(sprintf("| %s | %s | %.4f | %.3f | %.3f | %s |\n", table$data[i],
              table$fit[i], table$rmse[i], table[["rmse / entry means"]][i],
              table[["95% coverage"]][i], table$ridges[i]))
}
