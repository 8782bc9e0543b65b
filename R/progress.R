# Progress of long work: a fit's iterations, and the replicates of a
# bootstrap or a cross-validation. In an interactive session work that runs
# longer than cli's delay (`cli.progress_show_after`, 2 s) shows a cli
# progress bar; elsewhere, and under options(tulvane.progress = FALSE),
# nothing is shown. How it is shown is cli's to decide, so
# options(cli.progress_handlers_only = "progressr") hands it to progressr.

progress_wanted <- function() {
  isTRUE(getOption("tulvane.progress", interactive()))
}

# A progress bar that closes when the frame `envir` exits, however it exits
# (an error, an interrupt); NULL when no progress is wanted. With a `total`
# it counts steps; without, it spins and shows the status of each update.
start_progress <- function(name, total = NA, envir = parent.frame()) {
  if (!progress_wanted()) return(NULL)
  format <- if (is.na(total)) {
    "{cli::pb_spin} {cli::pb_name}[{cli::pb_elapsed}] {cli::pb_status}"
  }
  cli::cli_progress_bar(name = name, total = total, format = format,
                        clear = TRUE, .envir = envir)
}

update_progress <- function(bar, status = NULL, steps = 1) {
  if (!is.null(bar)) {
    cli::cli_progress_update(inc = steps, id = bar, status = status)
  }
}

# What a fit's bar says after an iteration.
iteration_status <- function(iteration, change, tol) {
  sprintf("iteration %d: log-likelihood %+.2g per entry (tol %.2g)",
          iteration, change, tol)
}

# lapply(X, FUN, ...) with one step of a progress bar per element; the work
# inside (the fits of a bootstrap) shows none of its own.
lapply_with_progress <- function(X, FUN, ..., name) {
  bar <- start_progress(name, total = length(X))
  time_limit_in_user_call(lapply(X, function(element) {
    value <- without_progress(FUN(element, ...))
    update_progress(bar)
    value
  }))
}

without_progress <- function(expr) {
  old <- options(tulvane.progress = FALSE)
  on.exit(options(old))
  expr
}

# parallel::parLapply(cl, X, FUN, ...) with one step of a progress bar per
# element. Shown, it sends the elements in rounds of one per worker, each
# worker taking those that parLapply() would give it in the same order, so
# that answers drawn from each worker's random numbers are parLapply()'s.
parallel_lapply_with_progress <- function(cl, X, FUN, ..., name) {
  bar <- start_progress(name, total = length(X))
  if (is.null(bar)) return(parallel::parLapply(cl, X, FUN, ...))
  blocks <- parallel::splitIndices(length(X), length(cl))
  values <- vector("list", length(X))
  for (round in seq_len(max(lengths(blocks)))) {
    workers <- which(lengths(blocks) >= round)
    chosen <- vapply(blocks[workers], `[`, integer(1), round)
    values[chosen] <- parallel::parLapply(cl[workers], X[chosen], FUN, ...)
    update_progress(bar, steps = length(chosen))
  }
  values
}
