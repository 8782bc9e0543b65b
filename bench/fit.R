# Times whole fits of mpem_fit() side by side with two peer packages on
# simulated matrix-normal data and prints markdown tables:
#   complete data: MixMatrix::MLmatrixnorm (the same model, no missing entries);
#   missing entries: norm::em.norm on vec(X) (an unstructured covariance).
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/fit.R
#
# The peers are installed from CRAN into a library of their own, never into
# the package's dependencies: $TULVANE_BENCH_PEER_LIB, by default a folder
# beside R's session temporary folder, kept so that later runs reuse it.
# TULVANE_BENCH_QUICK=1 runs fewer repetitions.

library(Tulvane)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "helpers.R"))

quick <- identical(Sys.getenv("TULVANE_BENCH_QUICK"), "1")
repetitions <- if (quick) 3 else 5
peer_lib <- Sys.getenv("TULVANE_BENCH_PEER_LIB",
                       file.path(dirname(tempdir()), "tulvane-bench-peers"))

cases <- data.frame(
  a       = c(4, 10, 20, 4, 4, 5, 20, 30),
  b       = c(7, 10, 30, 7, 7, 5, 30, 30),
  n       = c(200, 500, 200, 200, 200, 10000, 200, 100),
  missing = c(0, 0, 0, 0.05, 0.20, 0.20, 0.20, 0.20),
  peer    = c("MLmatrixnorm", "MLmatrixnorm", "MLmatrixnorm", "em.norm",
              "em.norm", "em.norm", "none", "none"),
  # the E-step dominates only here, so only here can workers pay off
  workers = c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE, TRUE)
)
cases$label <- sprintf("%dx%d, n=%s, %s", cases$a, cases$b,
                       format(cases$n, big.mark = ",", trim = TRUE),
                       ifelse(cases$missing == 0, "complete",
                              sprintf("%g%% missing", 100 * cases$missing)))

relative_difference <- function(x, reference) {
  sqrt(sum((x - reference)^2) / sum(reference^2))
}

# Workers given as a number once mpem_fit() accepts one; until then a
# cluster made here, whose start-up is then left out of the timing.
two_workers <- function() {
  tiny <- array(stats::rnorm(40), c(2, 2, 10))
  takes_number <- tryCatch({
    mpem_fit(tiny, cl = 2)
    TRUE
  }, tulvane_argument_error = function(e) FALSE)
  if (takes_number) return(2)
  cl <- parallel::makeCluster(2)
  parallel::clusterCall(cl, .libPaths, .libPaths())
  cl
}

run_case <- function(case, seed, cl) {
  set.seed(seed)
  truth <- true_parameters(case$a, case$b)
  x <- simulate_case(case$a, case$b, case$n, case$missing, truth)
  vectors <- t(matrix(x, case$a * case$b))
  contenders <- list(serial = function() fit_tulvane(x))
  if (case$workers) contenders$workers <- function() fit_tulvane(x, cl = cl)
  if (case$peer == "MLmatrixnorm") contenders$peer <- function() fit_matrixnorm(x)
  if (case$peer == "em.norm") contenders$peer <- function() fit_em_norm(vectors)

  # One untimed fit each: the answers to compare, and a warm-up.
  warm_up <- system.time(answers <- lapply(contenders, function(f) f()))
  if (case$peer == "em.norm") answers$peer <- fit_em_norm(vectors, TRUE)

  # fits of milliseconds are noisier, and more of them cost little
  runs <- if (warm_up[["elapsed"]] < 1) 4 * repetitions else repetitions
  seconds <- array(NA_real_, c(runs, length(contenders), 2),
                   list(NULL, names(contenders), c("wall", "cpu")))
  parts <- list()
  for (repetition in seq_len(runs)) {
    # each contender takes each place in the order in turn
    turn <- (seq_along(contenders) + repetition - 2) %% length(contenders) + 1
    for (name in names(contenders)[turn]) {
      seconds[repetition, name, ] <- timed(function() {
        result <- contenders[[name]]()
        if (name == "serial") parts[[repetition]] <<- result$timing
      })
    }
  }

  true_cov <- kronecker(truth$col_cov, truth$row_cov)
  median_of <- function(name, clock = "wall") {
    if (name %in% colnames(seconds)) stats::median(seconds[, name, clock]) else NA
  }
  list(seconds = c(serial = median_of("serial"), workers = median_of("workers"),
                   peer = median_of("peer"),
                   serial_cpu = median_of("serial", "cpu"),
                   peer_cpu = median_of("peer", "cpu")),
       iterations = c(tulvane = answers$serial$iterations,
                      peer = if (is.null(answers$peer)) NA else answers$peer$iterations),
       peer_vs_tulvane = if (!is.null(answers$peer)) {
         relative_difference(answers$peer$cov, answers$serial$cov)
       } else NA,
       tulvane_vs_truth = relative_difference(answers$serial$cov, true_cov),
       peer_vs_truth = if (!is.null(answers$peer)) {
         relative_difference(answers$peer$cov, true_cov)
       } else NA,
       parts = median_parts(parts))
}

# The median seconds of each part over the repetitions that recorded it.
median_parts <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  if (length(parts) == 0) return(NULL)
  names <- unique(unlist(lapply(parts, names)))
  vapply(names, function(name) {
    stats::median(vapply(parts, function(p) unname(p[name]), numeric(1)),
                  na.rm = TRUE)
  }, numeric(1))
}

seconds_text <- function(s) ifelse(is.na(s), "", sprintf("%.3f", s))
ratio_text <- function(r) ifelse(is.na(r), "", sprintf("%.1f", r))
difference_text <- function(d) ifelse(is.na(d), "", sprintf("%.1e", d))
parts_text <- function(parts) {
  if (is.null(parts)) return("")
  paste(sprintf("%s %.3f", names(parts), parts), collapse = ", ")
}

main <- function() {
  install_peers(peer_lib, c("norm", "MixMatrix"))
  cl <- two_workers()
  if (inherits(cl, "cluster")) on.exit(parallel::stopCluster(cl))
  cat(machine_text(), sep = "\n")
  cat(sprintf("Load average at start: %s\n", load_text()))
  accelerate <- formals(mpem_fit)$accelerate
  if (!is.null(accelerate)) cat(sprintf("mpem_fit(accelerate = %s)\n", deparse(accelerate)))
  cat(sprintf(paste(
    "Tulvane %s: tol = %g (change of the log-likelihood per observed entry), max_iter = %d;",
    "workers: %s.\nMixMatrix %s MLmatrixnorm: tol = %g (squared change of the",
    "covariances), max.iter = %d.\nnorm %s em.norm: criterion = %g (largest",
    "relative change of a parameter), maxits = %d.\nMedian wall and CPU seconds of %d repetitions",
    "(%d where the fits take under a second), each after gc(), the contenders",
    "taking turns.\n\n"),
    utils::packageVersion("Tulvane"), tulvane_tol, tulvane_max_iter,
    if (is.numeric(cl)) "cl = 2" else "a cluster of 2 made before the timing",
    utils::packageVersion("MixMatrix"), matrixnorm_tol, matrixnorm_max_iter,
    utils::packageVersion("norm"), em_norm_criterion, em_norm_maxits,
    repetitions, 4 * repetitions))

  results <- lapply(seq_len(nrow(cases)), function(i) {
    message("Timing ", cases$label[i])
    run_case(cases[i, ], 1000 + i, cl)
  })
  pick <- function(f) vapply(results, f, numeric(1))
  serial <- pick(function(r) r$seconds[["serial"]])
  peer <- pick(function(r) r$seconds[["peer"]])
  timings <- data.frame(
    case = cases$label,
    `Tulvane s` = seconds_text(serial),
    `Tulvane CPU s` = seconds_text(pick(function(r) r$seconds[["serial_cpu"]])),
    `2 workers s` = seconds_text(pick(function(r) r$seconds[["workers"]])),
    iterations = pick(function(r) r$iterations[["tulvane"]]),
    peer = ifelse(cases$peer == "none", "", cases$peer),
    `peer s` = seconds_text(peer),
    `peer CPU s` = seconds_text(pick(function(r) r$seconds[["peer_cpu"]])),
    `peer iterations` = ifelse(is.na(pick(function(r) r$iterations[["peer"]])), "",
                               pick(function(r) r$iterations[["peer"]])),
    `Tulvane / peer` = ratio_text(serial / peer),
    check.names = FALSE)
  parts <- vapply(results, function(r) parts_text(r$parts), character(1))
  if (any(nzchar(parts))) timings$`Tulvane s by part` <- parts
  markdown_table(timings)

  cat("Covariance of vec(X): relative (Frobenius) differences\n\n")
  markdown_table(data.frame(
    case = cases$label,
    `peer vs Tulvane` = difference_text(pick(function(r) r$peer_vs_tulvane)),
    `Tulvane vs truth` = difference_text(pick(function(r) r$tulvane_vs_truth)),
    `peer vs truth` = difference_text(pick(function(r) r$peer_vs_truth)),
    check.names = FALSE))
  cat(sprintf("Load average at end: %s\n", load_text()))
}

main()
