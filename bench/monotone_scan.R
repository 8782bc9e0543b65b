# Whether any structure lets the log-likelihood fall: small fits (3 x 4 x 6
# and 4 x 5 x 5) of strongly correlated data, every structure on both
# sides, under the normal, the t with its degrees of freedom estimated and
# the t with 10 of them, complete and with a fifth of the entries missing,
# accelerated as fits are by default. The data's true correlations are
# Toeplitz with partial autocorrelations 0.9 to 0.999 in size ("strong") or
# 0.99 to 0.9999 ("edge", near singular). Prints one markdown table by
# structure and family, the drops and the slowest fits.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/monotone_scan.R
#
# A drop is a fall of the (penalised) log-likelihood between iterations by
# more than 1e-10 per observed entry, the scale of the default convergence
# test. Near a singular covariance the E-step itself cannot be computed to
# that accuracy (with a reciprocal condition number r of the covariance of
# vec(X) in correlation form, its moments keep about -log10(r / 1e-16)
# digits): "well conditioned" counts the drops of fits that end where r is
# at least 1e-8. A slow fit takes more than a second of elapsed time; the
# machine's other work shows in it, the CPU seconds (both threads of the
# E-step counted) less so. Fits stop after 200 iterations or 60 seconds
# ("timed out").

library(Tulvane)

structures <- c("unstructured", "diagonal", "identity", "cs", "ar1", "csh",
                "ar1h", "toeplitz")
families <- list(normal = list(family = "normal"), t = list(family = "t"),
                 t10 = list(family = "t", df = 10))
shapes <- list(c(3, 4, 6), c(4, 5, 5))

tiers <- list(strong = c(0.9, 0.999), edge = c(0.99, 0.9999))

# A Toeplitz correlation of order k whose partial autocorrelations are of
# sizes within `sizes`, their signs at random.
toeplitz_truth <- function(k, sizes) {
  partial <- sample(c(-1, 1), k - 1, TRUE) *
    stats::runif(k - 1, sizes[1], sizes[2])
  stats::toeplitz(c(1, Tulvane:::durbin_levinson(partial, "partial")$autocorrelations))
}

# Drawn through each side's factor: the Kronecker product of near singular
# sides is past chol()'s reach.
simulate_data <- function(shape, missing_share, sizes) {
  a <- shape[1]
  b <- shape[2]
  row_factor <- chol(toeplitz_truth(a, sizes))
  col_factor <- chol(toeplitz_truth(b, sizes))
  x <- array(0, shape)
  for (i in seq_len(shape[3])) {
    x[, , i] <- crossprod(row_factor, matrix(stats::rnorm(a * b), a)) %*%
      col_factor
  }
  x[sample(length(x), round(missing_share * length(x)))] <- NA
  x
}

# The reciprocal condition number of the covariance of vec(X) in
# correlation form: that of a Kronecker product is the product of its
# factors'.
correlation_rcond <- function(fit) {
  rcond(stats::cov2cor(fit$row_cov)) * rcond(stats::cov2cor(fit$col_cov))
}

run_case <- function(x, structure, family) {
  started <- Sys.time()
  cpu_started <- proc.time()
  setTimeLimit(elapsed = 60, transient = TRUE)
  fit <- tryCatch(suppressWarnings(do.call(mpem_fit, c(list(
    x, row_structure = structure, col_structure = structure, max_iter = 200),
    family))), error = identity)
  setTimeLimit(elapsed = Inf)
  seconds <- as.numeric(Sys.time() - started, units = "secs")
  cpu <- proc.time() - cpu_started
  cpu_seconds <- cpu[["user.self"]] + cpu[["sys.self"]]
  if (inherits(fit, "error")) {
    outcome <- if (inherits(fit, "tulvane_fit_error")) "fit error" else
      if (grepl("time limit", conditionMessage(fit))) "timed out" else
        "other error"
    return(data.frame(outcome = outcome, drop = NA_real_, rcond = NA_real_,
                      seconds = seconds, cpu_seconds = cpu_seconds,
                      iterations = NA_integer_))
  }
  objective <- if (is.null(fit$penalized_loglik)) fit$loglik else
    fit$penalized_loglik
  fall <- max(0, -diff(objective))
  data.frame(outcome = if (fit$converged) "converged" else "not converged",
             drop = fall / sum(!is.na(x)),
             rcond = correlation_rcond(fit), seconds = seconds,
             cpu_seconds = cpu_seconds, iterations = fit$iterations)
}

set.seed(20240)
rows <- list()
for (tier in names(tiers)) {
  for (shape in shapes) {
    for (missing_share in c(0, 0.2)) {
      x <- simulate_data(shape, missing_share, tiers[[tier]])
      observed <- sum(!is.na(x))
      for (structure in structures) {
        for (family in names(families)) {
          result <- run_case(x, structure, families[[family]])
          rows[[length(rows) + 1]] <- cbind(
            structure = structure, family = family, tier = tier,
            shape = paste(shape, collapse = "x"), missing = missing_share,
            observed = observed, result)
        }
      }
    }
  }
}
results <- do.call(rbind, rows)

drop_level <- 1e-10
near_singular <- 1e-8
summary_of <- function(part) {
  dropped <- !is.na(part$drop) & part$drop > drop_level
  data.frame(
    fits = nrow(part),
    drops = sum(dropped),
    well_conditioned = sum(dropped & part$rcond >= near_singular),
    largest_drop = signif(max(c(0, part$drop), na.rm = TRUE), 2),
    slow = sum(part$seconds > 1),
    median_s = round(stats::median(part$seconds), 3),
    max_s = round(max(part$seconds), 2),
    max_cpu_s = round(max(part$cpu_seconds), 2),
    not_converged = sum(part$outcome == "not converged"),
    fit_errors = sum(part$outcome == "fit error"),
    timed_out = sum(part$outcome == "timed out"),
    other_errors = sum(part$outcome == "other error"))
}
groups <- split(results, list(results$structure, results$family),
                lex.order = TRUE, drop = TRUE)
table <- cbind(case = names(groups), do.call(rbind, lapply(groups, summary_of)))
by_tier <- split(results, results$tier)[names(tiers)]
table <- rbind(table,
               cbind(case = paste("all", names(by_tier)),
                     do.call(rbind, lapply(by_tier, summary_of))),
               cbind(case = "all", summary_of(results)))
cells <- vapply(table, function(column) format(column, trim = TRUE),
                character(nrow(table)))
cat("| ", paste(names(table), collapse = " | "), " |\n", sep = "")
cat("|", strrep("---|", ncol(table)), "\n", sep = "")
cat(paste0("| ", apply(cells, 1, paste, collapse = " | "), " |\n"), sep = "")

cat("\nDrops (per observed entry):\n")
dropped <- results[!is.na(results$drop) & results$drop > drop_level, ]
print(dropped[order(-dropped$drop), ], row.names = FALSE)
cat("\nSlowest fits:\n")
print(utils::head(results[order(-results$seconds), ], 8), row.names = FALSE)
