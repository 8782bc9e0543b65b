# Classification and clustering with gaps against the same observations
# complete, and against imputing each missing entry by its entry's mean
# before a complete-data fit.
#
#   Rscript tools/groups-missing.R [data sets per cell, default 10]
#
# Three groups of 50 observations (3 x 4 or 8 x 8; AR(1) rows with
# correlation 0.5, columns with correlation 0.3, one covariance for all
# groups), their means apart along a random direction by a Mahalanobis
# distance of 5 (easy), 3.5 or 2.5 (hard) between neighbouring groups.
# Entries are hidden completely at random (20% or 40%), keeping one entry of
# each observation. For each data set:
#   - discriminant analysis (shared covariance) fitted to the 150 labelled
#     observations and classifying 300 new ones of the same kind (with the
#     same share of gaps): its error, on the complete data, with gaps, and
#     after filling the gaps of both with the training entries' means;
#   - a mixture of three components (a shared covariance, as the groups
#     have; k-means and one random start) of the 150 without their labels:
#     the adjusted Rand index of its clusters against the groups, likewise.
# Beside them, the best that any method can do ("bayes"): each
# observation's most probable group under the true parameters, from its
# observed entries, for the complete data and with the gaps; what the gaps
# cost that classifier is information lost, not a fault of the fit.
# Prints the averages over the data sets, in percentage points, and the
# differences from the complete data and from the best with gaps. About 40 minutes at the default on
# two cores.

library(Tulvane)

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) > 0) as.integer(args[1]) else 10L

adjusted_rand <- function(first, second) {
  counts <- table(first, second)
  pairs <- function(k) sum(k * (k - 1) / 2)
  index <- pairs(counts)
  rows <- pairs(rowSums(counts))
  cols <- pairs(colSums(counts))
  expected <- rows * cols / pairs(length(first))
  (index - expected) / ((rows + cols) / 2 - expected)
}

# n observations of each of three groups, their means apart by `distance`
# in the Mahalanobis metric of the covariance.
grouped <- function(a, b, n, distance, direction) {
  row_cov <- 0.5^abs(outer(seq_len(a), seq_len(a), "-"))
  col_cov <- 0.7 * diag(b) + 0.3
  sigma <- kronecker(col_cov, row_cov)
  step <- as.vector(direction) * distance /
    sqrt(drop(crossprod(as.vector(direction), solve(sigma, as.vector(direction)))))
  factor <- t(chol(sigma))
  draws <- factor %*% matrix(stats::rnorm(a * b * 3 * n), a * b) +
    outer(step, rep(0:2, each = n))
  list(x = array(draws, c(a, b, 3 * n)), groups = factor(rep(1:3, each = n)),
       means = outer(step, 0:2), sigma = sigma)
}

# The best any classifier can do with the entries observed: each
# observation's most probable group under the true means and covariance,
# from the normal density of its observed entries (equal priors).
bayes_groups <- function(x, truth) {
  rows <- matrix(x, ncol = dim(x)[3])
  apply(rows, 2, function(values) {
    observed <- which(!is.na(values))
    factor <- chol(truth$sigma[observed, observed, drop = FALSE])
    distances <- colSums(backsolve(factor, values[observed] -
                                     truth$means[observed, , drop = FALSE],
                                   transpose = TRUE)^2)
    which.min(distances)
  })
}

hide <- function(x, share) {
  hidden <- array(stats::runif(length(x)) < share, dim(x))
  for (i in seq_len(dim(x)[3])) if (all(hidden[, , i])) hidden[1, 1, i] <- FALSE
  x[hidden] <- NA
  x
}

# Each missing entry replaced by the mean of its entry's observed values in
# `reference`.
fill_by_means <- function(x, reference) {
  means <- apply(reference, c(1, 2), mean, na.rm = TRUE)
  gaps <- which(is.na(x), arr.ind = TRUE)
  x[gaps] <- means[gaps[, 1:2, drop = FALSE]]
  x
}

outcome <- function(training, groups, testing, truth) {
  model <- mpem_da(training, groups)
  error <- mean(predict(model, testing)$class != truth)
  mixture <- mpem_mixture(training, 3, covariance = "shared",
                          random_starts = 1)
  c(error = 100 * error,
    ari = 100 * adjusted_rand(mixture$classification, groups))
}

bayes_outcome <- function(training, groups, testing, truth, parameters) {
  c(error = 100 * mean(bayes_groups(testing, parameters) != as.integer(truth)),
    ari = 100 * adjusted_rand(bayes_groups(training, parameters), groups))
}

# NA where a fit stops (a degenerate component, a likelihood without a
# maximum), counted apart.
safely <- function(expr) {
  tryCatch(suppressWarnings(expr), tulvane_fit_error = function(e) {
    c(error = NA_real_, ari = NA_real_)
  })
}

cell <- function(a, b, distance, share) {
  values <- replicate(replicates, {
    direction <- matrix(stats::rnorm(a * b), a, b)
    train <- grouped(a, b, 50, distance, direction)
    test <- grouped(a, b, 100, distance, direction)
    gappy_train <- hide(train$x, share)
    gappy_test <- hide(test$x, share)
    c(bayes_complete = bayes_outcome(train$x, train$groups, test$x,
                                     test$groups, train),
      bayes_gaps = bayes_outcome(gappy_train, train$groups, gappy_test,
                                 test$groups, train),
      complete = safely(outcome(train$x, train$groups, test$x, test$groups)),
      gaps = safely(outcome(gappy_train, train$groups, gappy_test,
                            test$groups)),
      means = safely(outcome(fill_by_means(gappy_train, gappy_train),
                             train$groups,
                             fill_by_means(gappy_test, gappy_train),
                             test$groups)))
  })
  failed <- sum(!stats::complete.cases(t(values)))
  averages <- rowMeans(values, na.rm = TRUE)
  data.frame(
    shape = sprintf("%dx%d", a, b), distance = distance,
    missing = sprintf("%d%%", round(100 * share)),
    error_bayes_complete = averages[["bayes_complete.error"]],
    error_complete = averages[["complete.error"]],
    error_bayes_gaps = averages[["bayes_gaps.error"]],
    error_gaps = averages[["gaps.error"]],
    error_means = averages[["means.error"]],
    ari_bayes_complete = averages[["bayes_complete.ari"]],
    ari_complete = averages[["complete.ari"]],
    ari_bayes_gaps = averages[["bayes_gaps.ari"]],
    ari_gaps = averages[["gaps.ari"]],
    ari_means = averages[["means.ari"]],
    failed = failed)
}

set.seed(3030)
started <- proc.time()[["elapsed"]]
cells <- expand.grid(share = c(0.2, 0.4), distance = c(5, 3.5, 2.5),
                     shape = c("3x4", "8x8"), stringsAsFactors = FALSE)
table <- do.call(rbind, lapply(seq_len(nrow(cells)), function(k) {
  sides <- as.integer(strsplit(cells$shape[k], "x")[[1]])
  cell(sides[1], sides[2], cells$distance[k], cells$share[k])
}))
table$error_gaps_minus_complete <- table$error_gaps - table$error_complete
table$error_gaps_minus_bayes <- table$error_gaps - table$error_bayes_gaps
table$ari_complete_minus_gaps <- table$ari_complete - table$ari_gaps
table$ari_bayes_minus_gaps <- table$ari_bayes_gaps - table$ari_gaps
cat(sprintf(paste(
  "%d data sets per row; DA error on 300 new observations and mixture ARI",
  "on the 150 fitted, in percentage points; %.0f s\n\n"), replicates,
  proc.time()[["elapsed"]] - started))
options(width = 200)
print(format(table, digits = 3), row.names = FALSE)
