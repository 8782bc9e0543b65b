# Discriminant analysis and mixtures on complete data against MixMatrix's
# matrix-normal LDA, QDA and mixture: the same labels (adjusted Rand index),
# the log-likelihood of each answer and the time of each.
#
#   R CMD INSTALL --library=/tmp/tulvane-lib .
#   R_LIBS=/tmp/tulvane-lib Rscript bench/groups.R
#
# MixMatrix is installed from CRAN into TULVANE_BENCH_PEER_LIB (by default a
# directory beside R's session directory), never into Tulvane's
# dependencies. About two minutes. Prints one markdown table.
#
# Both sides get the same data and, for the mixtures, the same start: the
# means of a k-means partition with identity row and column covariances and
# equal proportions, which MixMatrix takes as `init`; Tulvane takes the
# memberships of that start's first E-step (computed here from the
# densities), which its first M-step turns into what MixMatrix's first
# M-step gives. Each side's log-likelihood is evaluated here from its
# estimates with the same base-R density, so that both are measured alike.
# Tolerances are tight on both sides, so that each stops at its maximum:
# MixMatrix's mixture at its Aitken criterion with tolerance 1e-10 (its
# plain criterion stops at the first iteration whose log-likelihood falls,
# which happens early), Tulvane at a change of 1e-10 per observed entry.

library(Tulvane)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "helpers.R"))

peer_lib <- Sys.getenv("TULVANE_BENCH_PEER_LIB",
                       file.path(dirname(tempdir()), "tulvane-bench-peers"))
repetitions <- 3

# Adjusted Rand index of two labellings (Hubert and Arabie).
adjusted_rand <- function(first, second) {
  counts <- table(first, second)
  pairs <- function(k) sum(k * (k - 1) / 2)
  index <- pairs(counts)
  rows <- pairs(rowSums(counts))
  cols <- pairs(colSums(counts))
  expected <- rows * cols / pairs(length(first))
  (index - expected) / ((rows + cols) / 2 - expected)
}

# log N(vec(x_i); vec(mean), sigma) for each observation of the array x.
log_densities <- function(x, mean, sigma) {
  factor <- chol(sigma)
  centred <- matrix(x, ncol = dim(x)[3]) - as.vector(mean)
  z <- backsolve(factor, centred, transpose = TRUE)
  -0.5 * nrow(sigma) * log(2 * pi) - sum(log(diag(factor))) -
    0.5 * colSums(z^2)
}

# The mixture log-likelihood and memberships of components (means, sigmas)
# with proportions.
mixture_density <- function(x, means, sigmas, proportions) {
  joint <- vapply(seq_along(sigmas), function(g) {
    log(proportions[g]) + log_densities(x, means[, , g], sigmas[[g]])
  }, numeric(dim(x)[3]))
  top <- apply(joint, 1, max)
  list(loglik = sum(top + log(rowSums(exp(joint - top)))),
       memberships = exp(joint - top) / rowSums(exp(joint - top)))
}

# Classes' log-likelihood of labelled data: each observation under its
# class's mean and covariance.
labelled_loglik <- function(x, groups, means, sigmas) {
  sum(vapply(seq_along(levels(groups)), function(k) {
    members <- groups == levels(groups)[k]
    sum(log_densities(x[, , members, drop = FALSE], means[, , k],
                      sigmas[[k]]))
  }, numeric(1)))
}

# Three groups of a x b observations whose means lie `separation` apart.
grouped_data <- function(a, b, sizes, separation) {
  direction <- matrix(stats::rnorm(a * b), a, b)
  direction <- direction / sqrt(mean(direction^2))
  row_cov <- 0.5^abs(outer(seq_len(a), seq_len(a), "-"))
  col_cov <- 0.3 + 0.7 * diag(b)
  parts <- lapply(seq_along(sizes), function(g) {
    factor <- t(chol(1.3^(g - 1) * kronecker(col_cov, row_cov)))
    factor %*% matrix(stats::rnorm(a * b * sizes[g]), a * b) +
      as.vector(separation * (g - 1) * direction)
  })
  list(x = array(unlist(parts), c(a, b, sum(sizes))),
       groups = factor(rep(seq_along(sizes), sizes)))
}

median_seconds <- function(f) {
  stats::median(replicate(repetitions, timed(f)[["wall"]]))
}

compare_da <- function(name, x, groups, covariance) {
  prior <- rep(1 / nlevels(groups), nlevels(groups))
  ours <- function() mpem_da(x, groups, covariance = covariance,
                             prior = prior, tol = 1e-13)
  theirs <- function() {
    peer <- if (covariance == "shared") MixMatrix::matrixlda else
      MixMatrix::matrixqda
    peer(x, groups, prior = prior, tol = 1e-12)
  }
  model <- ours()
  peer <- theirs()
  k <- nlevels(groups)
  our_sigmas <- lapply(seq_len(k), function(j) {
    fit <- model$fits[[if (covariance == "shared") 1 else j]]
    fit$scale * kronecker(fit$col_cov, fit$row_cov)
  })
  peer_sigmas <- lapply(seq_len(k), function(j) {
    if (covariance == "shared") {
      peer$scaling * kronecker(peer$V, peer$U)
    } else kronecker(peer$V[, , j], peer$U[, , j])
  })
  our_loglik <- labelled_loglik(x, groups, model$means, our_sigmas)
  peer_loglik <- labelled_loglik(x, groups, peer$means, peer_sigmas)
  row(name, if (covariance == "shared") "LDA" else "QDA",
      adjusted_rand(predict(model, x)$class, stats::predict(peer, x)$class),
      our_loglik, peer_loglik, median_seconds(ours), median_seconds(theirs))
}

compare_mixture <- function(name, x, G) {
  a <- dim(x)[1]
  b <- dim(x)[2]
  partition <- stats::kmeans(t(matrix(x, ncol = dim(x)[3])),
                             G, nstart = 10)$cluster
  centers <- array(vapply(seq_len(G), function(g) {
    rowMeans(matrix(x[, , partition == g], a * b))
  }, numeric(a * b)), c(a, b, G))
  init <- list(centers = centers, U = array(diag(a), c(a, a, G)),
               V = array(diag(b), c(b, b, G)))
  start <- mixture_density(x, centers, rep(list(diag(a * b)), G),
                           rep(1 / G, G))$memberships
  ours <- function() mpem_mixture(x, G, start = start, random_starts = 0,
                                  tol = 1e-10, max_iter = 5000)
  theirs <- function() {
    MixMatrix::matrixmixture(x, init = init, prior = rep(1 / G, G),
                             iter = 5000, tolerance = 1e-10)
  }
  mixture <- ours()
  peer <- theirs()
  our_sigmas <- lapply(mixture$fits, function(fit) {
    fit$scale * kronecker(fit$col_cov, fit$row_cov)
  })
  peer_sigmas <- lapply(seq_len(G), function(g) {
    kronecker(peer$V[, , g], peer$U[, , g])
  })
  our_loglik <- mixture_density(x, mixture$means, our_sigmas,
                                mixture$proportions)$loglik
  peer_loglik <- mixture_density(x, peer$centers, peer_sigmas,
                                 peer$pi)$loglik
  row(sprintf("%s (iterations %d and %d)", name, mixture$iterations,
              length(peer$logLik)), sprintf("mixture G = %d", G),
      adjusted_rand(mixture$classification, max.col(peer$posterior)),
      our_loglik, peer_loglik, median_seconds(ours), median_seconds(theirs))
}

row <- function(data, method, ari, ours, theirs, our_seconds, peer_seconds) {
  data.frame(data = data, method = method, ARI = sprintf("%.4f", ari),
             `loglik Tulvane` = sprintf("%.6f", ours),
             `loglik MixMatrix` = sprintf("%.6f", theirs),
             `relative difference` = sprintf("%.1e",
                                             abs(ours - theirs) / abs(theirs)),
             `Tulvane s` = sprintf("%.3f", our_seconds),
             `MixMatrix s` = sprintf("%.3f", peer_seconds),
             `time ratio` = sprintf("%.2f", our_seconds / peer_seconds),
             check.names = FALSE)
}

main <- function() {
  install_peers(peer_lib, "MixMatrix")
  cat(machine_text(), sep = "\n")
  cat(sprintf("Load average at start: %s\n", load_text()))
  cat(sprintf("Tulvane %s, MixMatrix %s; median wall seconds of %d runs\n\n",
              utils::packageVersion("Tulvane"),
              utils::packageVersion("MixMatrix"), repetitions))
  set.seed(2030)
  small <- grouped_data(3, 4, c(50, 40, 60), 1.5)
  wide <- grouped_data(5, 6, c(60, 60, 60), 1)
  iris_x <- array(t(as.matrix(datasets::iris[, 1:4])), c(2, 2, 150))
  rows <- list(
    compare_da("simulated 3 x 4", small$x, small$groups, "shared"),
    compare_da("simulated 3 x 4", small$x, small$groups, "separate"),
    compare_da("simulated 5 x 6", wide$x, wide$groups, "shared"),
    compare_da("simulated 5 x 6", wide$x, wide$groups, "separate"),
    compare_da("iris 2 x 2", iris_x, datasets::iris$Species, "shared"),
    compare_da("iris 2 x 2", iris_x, datasets::iris$Species, "separate"),
    compare_mixture("simulated 3 x 4", small$x, 3),
    compare_mixture("simulated 5 x 6", wide$x, 3),
    compare_mixture("iris 2 x 2", iris_x, 3))
  markdown_table(do.call(rbind, rows))
}

main()
