# Profile-likelihood intervals for the correlation parameter of a
# structure ("ar1", "ar1h": rho; "cs", "csh": the correlation), which
# confint() gives by name: "row_rho", "col_correlation", or "rho" alone when
# only one side has one.

# The names of a fit's correlation parameters, by side.
correlation_parameters <- function(fit) {
  names <- character(0)
  for (side in c("row", "col")) {
    structure <- fit[[paste0(side, "_structure")]]
    if (structure$order > 1 && structure$type %in% c("ar1", "ar1h", "cs", "csh")) {
      names[[side]] <- paste0(side, "_", names(structure_parameters(
        fit[[paste0(side, "_cov")]], structure)))
    }
  }
  names
}

# `parm` as names of correlation parameters, a bare "rho" or "correlation"
# taken as the one side that has it; NULL when `parm` names none.
correlation_parm <- function(fit, parm) {
  available <- correlation_parameters(fit)
  if (!is.character(parm) || length(available) == 0) return(NULL)
  named <- vapply(parm, function(name) {
    matched <- available[available == name |
                           sub("^(row|col)_", "", available) == name]
    if (length(matched) == 1) matched else NA_character_
  }, "")
  if (anyNA(named)) NULL else unname(named)
}

# The profile-likelihood interval of one correlation parameter: the values
# rho at which twice the drop of the log-likelihood, maximised over all
# other parameters with rho held, reaches the chi-squared quantile; an end
# is the edge of rho's range when the drop stays below it there.
profile_interval <- function(fit, name, level) {
  side <- sub("_.*$", "", name)
  structure <- fit[[paste0(side, "_structure")]]
  estimate <- structure_parameters(fit[[paste0(side, "_cov")]], structure)[[1]]
  critical <- as.numeric(stats::logLik(fit)) - stats::qchisq(level, 1) / 2
  excess <- function(rho) {
    held <- hold_correlation(structure, rho)
    refitted <- refit(fit, row_structure = if (side == "row") held else
                        fit$row_structure,
                      col_structure = if (side == "col") held else
                        fit$col_structure)
    as.numeric(stats::logLik(refitted)) - critical
  }
  # where the held structure cannot be fitted the likelihood is far below
  surely_excess <- function(rho) {
    tryCatch(excess(rho), tulvane_fit_error = function(e) -1e10)
  }
  range <- correlation_family(structure$type, structure$order)$range
  edges <- range + c(1, -1) * 1e-6 * diff(range)
  at_estimate <- stats::qchisq(level, 1) / 2
  end <- function(edge) {
    at_edge <- surely_excess(edge)
    if (at_edge > 0) return(edge)
    ends <- if (edge < estimate) {
      list(interval = c(edge, estimate), f.lower = at_edge,
           f.upper = at_estimate)
    } else {
      list(interval = c(estimate, edge), f.lower = at_estimate,
           f.upper = at_edge)
    }
    do.call(stats::uniroot, c(list(surely_excess), ends, tol = 1e-6))$root
  }
  c(end(edges[1]), end(edges[2]))
}
