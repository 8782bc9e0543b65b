# Parametric-bootstrap p-values of likelihood-ratio tests. Data are drawn
# from the smaller fit, with the pattern of missing entries of the observed
# data, and fitted by both models; the observed statistic is ranked among
# the statistics of these null data sets.

# list(bootstrap_p_value, bartlett_p_value, redrawn) for the likelihood-ratio
# `statistic` of `smaller` against `larger` with `df` degrees of freedom,
# from R null data sets, drawn on the workers of `cl` when given:
#   bootstrap_p_value (1 + #{null statistics >= statistic}) / (R + 1);
#   bartlett_p_value  the chi-squared p-value of statistic * df / (mean of
#                     the null statistics), Bartlett's correction with the
#                     null mean estimated by the bootstrap;
#   redrawn           the null data sets drawn again (see redrawn_counts()).
bootstrap_likelihood_ratio <- function(smaller, larger, statistic, df, R,
                                       cl) {
  replicates <- bootstrap_replicates(R, null_likelihood_ratio, cl,
                                     smaller = smaller, larger = larger,
                                     name = "anova() bootstrap")
  null <- vapply(replicates, `[[`, 0, "value")
  list(bootstrap_p_value = (1 + sum(null >= statistic)) / (R + 1),
       bartlett_p_value = stats::pchisq(statistic * df / mean(null), df,
                                        lower.tail = FALSE),
       redrawn = total_redrawn(replicates))
}

# One null statistic, as list(value, redrawn). Each refit starts from its
# model's fit to the observed data.
null_likelihood_ratio <- function(replicate, smaller, larger) {
  redraw_until_fitted(function() {
    observations <- seq_len(smaller$data$n)
    rows <- simulate_observations(smaller)
    inner <- refit_model(smaller, observations, rows)
    if (is.character(inner)) return(inner)
    outer <- refit_model(larger, observations, rows)
    if (is.character(outer)) return(outer)
    # a larger model's fit that stopped short of the smaller one's maximum
    # (a local maximum) counts as no gain
    max(0, 2 * (as.numeric(stats::logLik(outer)) -
                  as.numeric(stats::logLik(inner))))
  })
}
