# iris as 150 observations of 2 x 2 (length and width of sepal and petal),
# entries hidden at random: the RMSE of the imputed values with one mean
# for all flowers and with a mean per species, and norm's em.norm with the
# species as fully observed indicator columns, when norm can be installed
# (into a temporary library; it is never a dependency).
#
#   Rscript tools/iris.R [replicates]      (default 20)
#
# Prints the RMSE over the hidden entries, averaged over the replicates, each
# hiding 20% of the entries (an observation keeps at least one).
suppressPackageStartupMessages(library(Tulvane))
arguments <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(arguments) > 0) as.integer(arguments[1]) else 20L

flowers <- as.matrix(datasets::iris[, 1:4])
x <- array(t(flowers), c(2, 2, 150),
           dimnames = list(c("length", "width"), c("sepal", "petal"), NULL))
species <- datasets::iris["Species"]

norm_library <- file.path(tempdir(), "norm-library")
dir.create(norm_library, showWarnings = FALSE)
has_norm <- requireNamespace("norm", quietly = TRUE, lib.loc = norm_library) ||
  tryCatch({
    utils::install.packages("norm", lib = norm_library, quiet = TRUE,
                            repos = "https://cloud.r-project.org")
    requireNamespace("norm", quietly = TRUE, lib.loc = norm_library)
  }, error = function(e) FALSE)

norm_imputed <- function(hidden) {
  rows <- cbind(t(matrix(hidden, 4)),
                stats::model.matrix(~ Species, species)[, -1])
  prepared <- norm::prelim.norm(rows)
  estimate <- norm::em.norm(prepared, showits = FALSE, criterion = 1e-10)
  parameters <- norm::getparam.norm(prepared, estimate)
  imputed <- rows[, 1:4]
  for (i in which(rowSums(is.na(imputed)) > 0)) {
    m <- is.na(rows[i, ])
    o <- !m
    gain <- parameters$sigma[m, o, drop = FALSE] %*%
      solve(parameters$sigma[o, o])
    imputed[i, m[1:4]] <- parameters$mu[m] +
      gain %*% (rows[i, o] - parameters$mu[o])
  }
  imputed
}

set.seed(1936)
models <- list(
  `one mean` = function(hidden) fitted(mpem_fit(hidden)),
  `mean ~ Species` = function(hidden) {
    fitted(mpem_fit(hidden, mean = ~ Species, data = species))
  },
  `mean ~ Species, not separable` = function(hidden) {
    fitted(mpem_fit(hidden, mean = ~ Species, data = species,
                    separable = FALSE))
  })
if (has_norm) {
  models$`norm, species as columns` <- function(hidden) {
    array(t(norm_imputed(hidden)), dim(x))
  }
}
rmse <- matrix(NA, replicates, length(models), dimnames = list(NULL, names(models)))
for (r in seq_len(replicates)) {
  hide <- array(runif(length(x)) < 0.2, dim(x))
  for (i in which(apply(hide, 3, all))) hide[1, 1, i] <- FALSE
  hidden <- x
  hidden[hide] <- NA
  for (model in names(models)) {
    imputed <- models[[model]](hidden)
    rmse[r, model] <- sqrt(mean((imputed[hide] - x[hide])^2))
  }
}
cat(sprintf("iris 2 x 2 x 150, 20%% of entries hidden, %d replicates\n",
            replicates))
for (model in names(models)) {
  cat(sprintf("  %-32s held-out RMSE %.4f (se %.4f)\n", model,
              mean(rmse[, model]), sd(rmse[, model]) / sqrt(replicates)))
}
if (!has_norm) {
  cat("  (norm could not be installed: no comparison with it)\n")
  quit(save = "no")
}

# The same model, two programs: the regression on the species that norm's
# joint estimates imply, against the non-separable fit with mean ~ Species
hide <- array(runif(length(x)) < 0.2, dim(x))
for (i in which(apply(hide, 3, all))) hide[1, 1, i] <- FALSE
hidden <- x
hidden[hide] <- NA
fit <- mpem_fit(hidden, mean = ~ Species, data = species, separable = FALSE,
                tol = 1e-14)
rows <- cbind(t(matrix(hidden, 4)), stats::model.matrix(~ Species, species)[, -1])
prepared <- norm::prelim.norm(rows)
joint <- norm::getparam.norm(prepared, norm::em.norm(
  prepared, showits = FALSE, criterion = 1e-12, maxits = 10000))
y <- 1:4
s <- 5:6
slope <- joint$sigma[y, s] %*% solve(joint$sigma[s, s])
coefficients <- rbind(t(joint$mu[y] - slope %*% joint$mu[s]), t(slope))
residual_cov <- joint$sigma[y, y] - slope %*% joint$sigma[s, y]
cat(sprintf(paste0("  largest difference from norm's estimates: coefficients %.2g,",
                   " covariance %.2g\n"),
            max(abs(unname(fit$coefficients) - unname(coefficients))),
            max(abs(fit$scale * unname(fit$row_cov) - unname(residual_cov)))))
