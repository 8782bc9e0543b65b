# Times whole fits of mpem_fit() against the fastest of three peers on a grid
# of shapes (3x4, 4x7, 5x6), sizes (n = 1,000, 10,000, 100,000) and kinds of
# missingness (none, 5%, 20%, 50% of the entries at random, and blocks: whole
# rows of an observation), and prints one markdown table.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/grid.R
#
# Peers, from CRAN into their own library ($TULVANE_BENCH_PEER_LIB, see
# bench/fit.R), never Tulvane's dependencies:
#   MixMatrix::MLmatrixnorm  the same model, complete data only;
#   norm::em.norm            EM for vec(X) with an unstructured covariance;
#   Amelia::amelia           its EM (one imputation, no bootstrap).
# TULVANE_BENCH_PEERS names the peers to run (default
# "norm,MixMatrix,Amelia"); the others' cells say "not run".
# Every contender stops about equally far from its own converged answer:
# Tulvane, em.norm and MLmatrixnorm with the tolerances of bench/fit.R,
# calibrated on their covariances (see README.md); amelia with em.norm's
# criterion, which its tolerance means too (largest change of a parameter,
# on the standardised scale where it works, so that its estimates cannot be
# compared with the others'). MLmatrixnorm, which fits the same model, also
# counts only where its answer's log-likelihood is within 1e-6 per observed
# entry of Tulvane's.
#
# Times are this process's CPU seconds (user + system) per fit, Tulvane on
# one thread like the peers: the machine is shared, and CPU seconds grow
# less than wall seconds when other jobs take the cores. Medians of 5 runs
# at n = 1,000, 3 at 10,000, 1 at 100,000, after one untimed run (except at
# 100,000, whose one run is also the answer); a run repeats a fit that
# takes less than `least_run` seconds until it lasts about that long. A
# peer that took more than `peer_cut` seconds at n = 10,000 is not run at
# 100,000 (it would take minutes): its cell says so.

library(Tulvane)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "helpers.R"))

peer_lib <- Sys.getenv("TULVANE_BENCH_PEER_LIB",
                       file.path(dirname(tempdir()), "tulvane-bench-peers"))
peer_cut <- 12
peer_packages <- strsplit(Sys.getenv("TULVANE_BENCH_PEERS",
                                     "norm,MixMatrix,Amelia"), ",")[[1]]
amelia_tolerance <- 1e-5
shapes <- list(c(3, 4), c(4, 7), c(5, 6))
sizes <- c(1000, 10000, 100000)
kinds <- c("0%", "5%", "20%", "50%", "block")
runs_at <- function(n) if (n <= 1000) 5 else if (n <= 10000) 3 else 1

# amelia() refuses complete data: then it has no answer.
fit_amelia <- function(vectors) {
  frame <- as.data.frame(vectors)
  utils::capture.output(fit <- Amelia::amelia(
    frame, m = 1, p2s = 0, boot.type = "none", tolerance = amelia_tolerance))
  if (is.null(fit$covMatrices)) stop("amelia() gave no estimates")
  list(mean = as.vector(fit$mu[, 1]), cov = fit$covMatrices[, , 1],
       iterations = length(fit$iterHist[[1]][, 1]))
}

# list(answer, cpu) of a contender's fit, in CPU seconds per fit of fits
# repeated until they last `least` seconds (R's CPU clock counts whole
# milliseconds, about what one fit at n = 1,000 takes): a peer that fails
# has no answer.
in_session <- function(fit, least = 0) {
  answer <- NULL
  count <- 0
  cpu <- timed(function() {
    started <- Sys.time()
    repeat {
      answer <<- tryCatch(fit(), error = function(e) NULL)
      count <<- count + 1
      if (is.null(answer) ||
          as.numeric(Sys.time() - started, units = "secs") >= least) break
    }
  })[["cpu"]]
  list(answer = answer, cpu = cpu / count)
}

# The same in a forked child, which times itself: amelia() stops the
# process on some data sets with 50% missing (an uncaught C++ exception).
in_child <- function(fit, least = 0) {
  job <- parallel::mcparallel(in_session(fit, least))
  result <- suppressWarnings(parallel::mccollect(job)[[1]])
  if (!is.list(result)) list(answer = NULL, cpu = NA_real_) else result
}

# The least length of a timed run, in seconds.
least_run <- 0.2

# The observed-data log-likelihood of N(mean, cov) for the rows of
# `vectors`, grouped by their pattern of missing entries.
observed_loglik <- function(vectors, mean, cov) {
  seen <- !is.na(vectors)
  # a number per pattern, exact for up to 52 entries
  pattern <- as.integer(factor(seen %*% 2^(seq_len(ncol(seen)) - 1)))
  total <- 0
  for (g in unique(pattern)) {
    members <- which(pattern == g)
    o <- seen[members[1], ]
    if (!any(o)) next
    factor <- chol(cov[o, o, drop = FALSE])
    centred <- t(vectors[members, o, drop = FALSE]) - mean[o]
    z <- backsolve(factor, centred, transpose = TRUE)
    total <- total - sum(z^2) / 2 - length(members) *
      (sum(log(diag(factor))) + sum(o) / 2 * log(2 * pi))
  }
  total
}

# The contenders' names by the peer packages run.
run_names <- c(em.norm = "norm", Amelia = "Amelia", MLmatrixnorm = "MixMatrix")
run_names <- run_names[run_names %in% peer_packages]

peer_version <- function(package) {
  if (package %in% peer_packages) format(utils::packageVersion(package)) else
    "not run"
}

run_cell <- function(a, b, n, kind, skip) {
  truth <- true_parameters(a, b)
  x <- grid_case(a, b, n, kind, truth)
  vectors <- t(matrix(x, a * b))
  contenders <- list(Tulvane = function() fit_tulvane(x, threads = 1L))
  if ("norm" %in% peer_packages) {
    contenders$em.norm <- function() fit_em_norm(vectors)
  }
  if ("Amelia" %in% peer_packages) {
    contenders$Amelia <- function() fit_amelia(vectors)
  }
  if (kind == "0%" && "MixMatrix" %in% peer_packages) {
    contenders$MLmatrixnorm <- function() fit_matrixnorm(x)
  }
  contenders <- contenders[setdiff(names(contenders), skip)]
  runs <- runs_at(n)
  answers <- list()
  seconds <- matrix(NA_real_, runs, length(contenders),
                    dimnames = list(NULL, names(contenders)))
  for (name in names(contenders)) {
    measure <- if (name == "Amelia") in_child else in_session
    first <- measure(contenders[[name]])
    answers[[name]] <- first$answer
    if (runs == 1 || is.null(first$answer)) {
      seconds[1, name] <- first$cpu
      next
    }
    for (r in seq_len(runs)) {
      seconds[r, name] <- measure(contenders[[name]], least_run)$cpu
    }
  }
  seconds <- apply(seconds, 2, stats::median, na.rm = TRUE)
  failed <- setdiff(names(contenders), names(Filter(Negate(is.null), answers)))
  answers <- Filter(Negate(is.null), answers)
  seconds <- seconds[names(answers)]
  # MLmatrixnorm fits Tulvane's model: it counts if it gets as high
  reached <- setNames(rep(TRUE, length(answers)), names(answers))
  if ("MLmatrixnorm" %in% names(answers)) {
    loglik <- vapply(answers[c("Tulvane", "MLmatrixnorm")], function(answer) {
      observed_loglik(vectors, answer$mean, answer$cov)
    }, numeric(1))
    reached[["MLmatrixnorm"]] <- loglik[["MLmatrixnorm"]] >=
      loglik[["Tulvane"]] - 1e-6 * sum(!is.na(vectors))
  }
  peers <- setdiff(names(answers)[reached], "Tulvane")
  fastest <- if (length(peers) > 0) peers[which.min(seconds[peers])] else NA
  list(seconds = seconds, fastest = fastest,
       short = setdiff(names(answers)[!reached], "Tulvane"), failed = failed,
       iterations = answers$Tulvane$iterations)
}

main <- function() {
  install_peers(peer_lib, peer_packages)
  cat(machine_text(), sep = "\n")
  cat(sprintf("Load average at start: %s\n", load_text()))
  cat(sprintf(paste(
    "Tulvane %s (threads = 1): tol = %g, max_iter = %d. MLmatrixnorm (MixMatrix %s):",
    "tol = %g. em.norm (norm %s): criterion = %g. amelia (Amelia %s):",
    "tolerance = %g.\nCPU seconds per fit, medians of 5 (n = 1,000), 3 (10,000),",
    "1 (100,000) runs; a run repeats a fit until it lasts %g s.\n\n"),
    utils::packageVersion("Tulvane"), tulvane_tol, tulvane_max_iter,
    peer_version("MixMatrix"), matrixnorm_tol, peer_version("norm"),
    em_norm_criterion, peer_version("Amelia"), amelia_tolerance, least_run))
  lines <- list()
  set.seed(19)
  for (shape in shapes) for (kind in kinds) {
    skip <- character()
    for (n in sizes) {
      label <- sprintf("%dx%d", shape[1], shape[2])
      message(sprintf("%s n=%d %s", label, n, kind))
      cell <- run_cell(shape[1], shape[2], n, kind, skip)
      if (n == 10000) {
        skip <- setdiff(names(cell$seconds)[cell$seconds > peer_cut], "Tulvane")
      }
      peer_text <- function(name) {
        if (!name %in% names(run_names)) return("not run")
        if (name %in% skip && n == max(sizes)) return("not run")
        if (name %in% cell$failed) return("failed")
        if (!name %in% names(cell$seconds)) return("")
        mark <- if (name %in% cell$short) " (short)" else ""
        sprintf("%.4f%s", cell$seconds[[name]], mark)
      }
      fastest <- cell$fastest
      lines[[length(lines) + 1]] <- data.frame(
        shape = label, n = formatC(n, format = "d", big.mark = ","),
        missing = kind,
        iterations = cell$iterations,
        `Tulvane s` = sprintf("%.4f", cell$seconds[["Tulvane"]]),
        `em.norm s` = peer_text("em.norm"), `Amelia s` = peer_text("Amelia"),
        `MLmatrixnorm s` = if (kind == "0%") peer_text("MLmatrixnorm") else "",
        `fastest peer` = if (is.na(fastest)) "none" else fastest,
        `Tulvane / fastest` = if (is.na(fastest)) "" else
          sprintf("%.2f", cell$seconds[["Tulvane"]] / cell$seconds[[fastest]]),
        check.names = FALSE)
    }
  }
  markdown_table(do.call(rbind, lines))
  cat(paste("(short): stopped short of its model's log-likelihood, not",
            "counted; failed: stopped with an error or crashed.\n"))
  cat(sprintf("Load average at end: %s\n", load_text()))
}

main()
