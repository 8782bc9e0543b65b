# A simulation study of multiple imputation by simulate(): data sets of n
# observations of 2 x 3 with entries hidden at random, m imputations of each,
# and the 95% interval for the mean of entry (1, 1) pooled by Rubin's rules
# from each completed data set's sample mean and its variance. Returns the
# share of intervals that cover the true mean, for each way of drawing the
# parameters. tools/imputation-coverage.R runs a wider study.
imputation_coverage <- function(replications, m = 5, n = 15, hidden = 0.4,
                                parameters = c("bootstrap", "fixed")) {
  mean <- matrix(c(1, 2, 0, -1, 3, 1), 2, 3)
  row_cov <- matrix(c(1, 0.6, 0.6, 1), 2, 2)
  col_cov <- 0.5^abs(outer(1:3, 1:3, "-"))
  covered <- matrix(NA, replications, length(parameters),
                    dimnames = list(NULL, parameters))
  for (replication in seq_len(replications)) {
    # data whose likelihood has no maximum are drawn again: iterated to
    # convergence, their fits stop with an error
    fit <- NULL
    while (is.null(fit) || !fit$converged) {
      x <- hide_entries(simulate_matrix_normal(n, mean, row_cov, col_cov),
                        hidden)
      fit <- tryCatch(suppressWarnings(mpem_fit(x)),
                      tulvane_fit_error = function(e) NULL)
    }
    for (choice in parameters) {
      # bootstrap resamples without a maximum are drawn again, with a warning
      completed <- suppressWarnings(simulate(fit, m, parameters = choice))
      entry <- vapply(completed, function(data) data[1, 1, ], numeric(n))
      pooled <- mpem_pool(colMeans(entry), apply(entry, 2, stats::var) / n,
                          df_complete = n - 1)
      interval <- confint(pooled)
      covered[replication, choice] <- interval[1] <= mean[1, 1] &&
        mean[1, 1] <= interval[2]
    }
  }
  colMeans(covered)
}
