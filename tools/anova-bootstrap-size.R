# Size at 5% of anova()'s likelihood-ratio tests of AR(1) against
# unstructured columns at n = 20, when the columns are AR(1): the
# chi-squared reference, the parametric bootstrap (`Pr(boot)`) and its
# Bartlett correction (`Pr(Bartlett)`).
#
# The bootstrap test's size comes two ways. The first takes one bootstrap
# data set per replication and refers each observed statistic to the 95th
# percentile of the bootstrap statistics of all replications (the
# "warp-speed" estimate of Giacomini, Politis and White, 2013, Econometric
# Theory 29, 567-589: the size of the test with R -> infinity, at the cost
# of one data set a replication). The second runs anova(test = "bootstrap",
# R = 99) itself on fewer replications, and gives the Bartlett correction's
# size as well.
# Run from the package's root, with Tulvane installed:
#   Rscript tools/anova-bootstrap-size.R [replications] [direct replications]
# (defaults 1000 and 300; 35 minutes on a shared two-core machine).
library(Tulvane)
source("tools/study-helpers.R")
arguments <- study_arguments(c(replications = 1000, direct = 300))
replications <- arguments$replications
direct_replications <- arguments$direct
n <- 20

fit_both <- function(x) {
  smaller <- mpem_fit(x, col_structure = "ar1")
  larger <- mpem_fit(x)
  list(smaller = smaller, larger = larger,
       converged = smaller$converged && larger$converged)
}
draw_pair <- function(truth, missing) {
  drawn <- draw_fitted(n, truth, missing, fit_both)
  drawn$fit
}
rejects <- function(p_values) format_share(p_values < 0.05)

set.seed(2013)
started <- proc.time()[["elapsed"]]
cat(sprintf(paste0("Share of tests rejecting at 5%% (Monte Carlo se); ",
                   "%d replications, %d for anova(R = 99)\n"),
            replications, direct_replications))
cat(sprintf("%-6s %-8s %-15s %-15s | %-15s %-15s %-15s\n", "shape", "missing",
            "chi-squared", "bootstrap", "chi-squared", "bootstrap",
            "Bartlett"))
for (setting in list(c(3, 4, 0.2), c(5, 6, 0), c(5, 6, 0.2))) {
  truth <- study_truth(setting[1], setting[2])
  observed <- null <- chisq <- numeric(replications)
  for (replication in seq_len(replications)) {
    pair <- draw_pair(truth, setting[3])
    test <- suppressWarnings(anova(pair$smaller, pair$larger))
    observed[replication] <- test$Chisq[2]
    chisq[replication] <- test$`Pr(>Chisq)`[2]
    null[replication] <- suppressWarnings(Tulvane:::null_likelihood_ratio(
      1, pair$smaller, pair$larger))$value
  }
  warp <- observed > stats::quantile(null, 0.95)
  direct <- t(vapply(seq_len(direct_replications), function(replication) {
    pair <- draw_pair(truth, setting[3])
    test <- suppressWarnings(anova(pair$smaller, pair$larger,
                                   test = "bootstrap", R = 99))
    unlist(test[2, c("Pr(>Chisq)", "Pr(boot)", "Pr(Bartlett)")])
  }, numeric(3)))
  cat(sprintf("%-6s %-8s %-15s %-15s | %-15s %-15s %-15s\n",
              paste(setting[1:2], collapse = "x"),
              sprintf("%.0f%%", 100 * setting[3]), rejects(chisq),
              format_share(warp), rejects(direct[, 1]), rejects(direct[, 2]),
              rejects(direct[, 3])))
}
cat(sprintf("%.0f seconds\n", proc.time()[["elapsed"]] - started))
