# The fit works on standardised values z = (x - location) / spread and takes
# its estimates back to the data's units at the end, so that its numerical
# guards, tolerances, starting values and ridge target mean the same whatever
# the units. A change of units x -> c x changes location and spread by the
# same factor, so the standardised values, and with them every step of the
# fit, stay the same up to rounding.
#
# `location` is the weighted mean of the observed entries; `spread` the square
# root of their pooled variance about the mean of each entry (about the
# location when no entry is observed twice).

# Per entry of the observations (a column of the double matrix `rows`, with
# double `weights`): the weighted count of its observed values, their
# weighted mean (NaN where none is observed) and their weighted sum of
# squared deviations about it. The units and the starting values come from
# these.
entry_statistics <- function(rows, weights) {
  .Call(`_TulvaneFit_entry_statistics`, rows, weights)
}

data_units <- function(entries, call) {
  seen <- entries$count > 0
  count <- entries$count[seen]
  mean <- entries$mean[seen]
  total <- sum(count)
  location <- sum(count * mean) / total
  variance <- sum(entries$squares[seen]) / total
  if (identical(variance, 0)) {
    variance <- sum(count * (mean - location)^2) / total
  }
  if (!is.finite(location) || !is.finite(variance)) {
    abort_argument("x", paste(
      "data whose squared deviations are finite doubles (entries of at most",
      "about 1e154 in size; rescale x)"),
      "data whose squared deviations overflow", call)
  }
  if (variance == 0) {
    abort_argument("x", "data whose observed entries vary",
                   "data whose observed entries are all equal", call)
  }
  if (variance < .Machine$double.xmin) {
    abort_argument("x", paste(
      "data whose squared deviations are normal doubles (deviations of at",
      "least about 1e-154; rescale x)"),
      "data whose squared deviations underflow", call)
  }
  list(location = location, spread = sqrt(variance))
}

standardise_rows <- function(rows, units) (rows - units$location) / units$spread

# Parameters between the data's units and the standardised ones; the
# correlation structure is the same in both.
standardise_parameters <- function(mean, scale, units) {
  list(mean = (mean - units$location) / units$spread,
       scale = scale / units$spread^2)
}

unstandardise_mean <- function(mean, units) units$location + units$spread * mean

# Completed rows in the data's units: the observed entries of `rows` bit for
# bit, the missing ones from the standardised `completed`.
unstandardise_completed <- function(completed, rows, missing, units) {
  rows[missing] <- unstandardise_mean(completed[missing], units)
  rows
}
