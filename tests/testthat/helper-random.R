# Small tools of the random cases that the fuzz runs of the native routine
# and of whole fits build from a seed.

# Called as each step of a case starts: the long runs' driver
# (tools/fuzz-driver.R) replaces it to follow the steps.
fuzz_step <- function(where) invisible()

pick <- function(choices) choices[[sample.int(length(choices), 1L)]]

# Evaluates `code` with the random numbers that `seed` gives, leaving the
# caller's random number state as it was.
with_seed <- function(seed, code) {
  saved <- get0(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(if (is.null(saved)) {
    rm(list = ".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", saved, envir = globalenv())
  })
  set.seed(seed)
  code
}

# Runs verdict(seed), a list(kind, problems), for each of `seeds`: how
# often each kind occurred, and the problems of the cases that misbehaved
# (those with any), named by their seeds.
run_cases <- function(seeds, verdict) {
  kinds <- character(length(seeds))
  failures <- list()
  for (i in seq_along(seeds)) {
    judged <- verdict(seeds[i])
    kinds[i] <- judged$kind
    if (length(judged$problems)) {
      failures[[as.character(seeds[i])]] <- judged$problems
    }
  }
  list(kinds = table(kinds), failures = failures)
}
