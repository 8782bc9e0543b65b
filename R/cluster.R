# Fits on the workers of a cluster: the check of `cl` (a cluster, or a
# number of local workers started and stopped here), the runner that keeps
# each worker's block of observations for a whole fit, what runs on the
# workers, and the estimate of the work that says whether they pay.

# A cluster as given, or a number of local workers (then made here and
# stopped when the calling function exits, however it exits). Every worker
# must load the version of Tulvane that this session runs. With `pays`, a
# function(workers, exchange_seconds) that says whether that many workers
# pay for exchanges that take so long (and says why not), the cluster is
# NULL where they would not, local workers then not started; the cluster
# carries the seconds of its exchanges (cluster_exchange_seconds()) as
# attribute "exchange_seconds".
check_cluster <- function(cl, call, pays = NULL) {
  if (is.null(cl)) return(NULL)
  if (is_whole_number(cl, 1)) {
    if (!is.null(pays) && !pays(cl, local_exchange_seconds)) return(NULL)
    cl <- local_cluster(as.integer(cl))
    do.call(on.exit, list(call("stop_local_cluster", cl), add = TRUE),
            envir = parent.frame())
  } else if (!inherits(cl, "cluster") || length(cl) < 1) {
    abort_argument("cl", paste("NULL, a number of local workers, or a cluster",
                               "from parallel::makeCluster()"),
                   describe(cl), call)
  }
  here <- as.character(utils::packageVersion("Tulvane"))
  versions <- unlist(parallel::clusterCall(cl, worker_tulvane_version))
  if (!all(versions == here)) {
    wrong <- which(versions != here)
    abort_argument("cl", sprintf(
      "a cluster whose workers load Tulvane %s, like this session", here),
      sprintf("one whose worker %s loads %s", wrong[1],
              if (versions[wrong[1]] == "") "none" else versions[wrong[1]]),
      call)
  }
  if (is.null(pays)) return(cl)
  exchange_seconds <- cluster_exchange_seconds(cl, call)
  if (!pays(length(cl), exchange_seconds)) return(NULL)
  structure(cl, exchange_seconds = exchange_seconds)
}

# What an exchange of a few kilobytes costs with local workers that send at
# once: 1 to 3 ms on the two cores here, busy or not, and never less than
# 1 ms in a fit.
local_exchange_seconds <- 0.002
minimum_exchange_seconds <- 0.001

# Seconds of one exchange of a few kilobytes, an E-step's size, with every
# worker of `cl`: the least of three. Connections opened without the
# no-delay socket option hold back the last packet of such a message until
# the previous one is acknowledged, about 40 ms later, while an empty
# exchange goes at once: the difference shows the option missing whatever
# the distance to the workers, and a warning says so.
cluster_exchange_seconds <- function(cl, call) {
  least <- function(payload) {
    min(vapply(1:3, function(i) {
      started <- Sys.time()
      parallel::clusterCall(cl, length, payload)
      as.double(Sys.time() - started, units = "secs")
    }, numeric(1)))
  }
  empty <- least(0)
  kilobytes <- least(numeric(1000))
  if (kilobytes - empty > 0.02) {
    warn_classed("tulvane_cluster_warning", sprintf(paste(
      "The connections of `cl` hold back small messages: an exchange of",
      "8 KB with its workers takes %.0f ms, %.0f ms more than an empty one.",
      "Make the cluster after options(socketOptions = \"no-delay\"), or",
      "give `cl` as a number of local workers."),
      1000 * kilobytes, 1000 * (kilobytes - empty)), call)
  }
  # a fit's exchanges carry more, and wake the processes on both ends
  max(kilobytes, minimum_exchange_seconds)
}

# Local socket workers whose connections to this process send each message
# at once: by default the kernel holds back the last small packet of a
# message until the previous one is acknowledged, which costs about 40 ms
# per exchange of a few kilobytes, more than a fit's whole E-step on a block.
# Being on this machine, they exchange doubles in its own byte order rather
# than converting them to and from XDR, and load Tulvane from where this
# session loaded it, which need not be on their library path.
local_cluster <- function(workers) {
  no_delay <- "options(socketOptions = 'no-delay')"
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  cl <- parallel::makeCluster(workers, rscript_args = c("-e", shQuote(no_delay)),
                              useXDR = FALSE)
  attr(cl, "pids") <- unlist(parallel::clusterCall(cl, Sys.getpid))
  parallel::clusterCall(cl, worker_load_tulvane,
                        dirname(system.file(package = "Tulvane")))
  cl
}

# Stops workers that local_cluster() started, at once: a worker still busy
# with the task of an interrupted call would compute its whole share first,
# even after this session has ended.
stop_local_cluster <- function(cl) {
  try(parallel::stopCluster(cl), silent = TRUE)
  tools::pskill(attr(cl, "pids"), tools::SIGTERM)
  invisible()
}

# The value of `expr`, which gives work to the workers of `cl`. When it is
# interrupted, the workers' answers stay unread on the connections, where the
# next call on the cluster would read them as its own: on a cluster that
# outlives the call (`user_cluster`), a warning says so.
on_cluster <- function(expr, user_cluster, caller) {
  finished <- FALSE
  on.exit(if (!finished && user_cluster) warn_answers_pending(caller))
  value <- expr
  finished <- TRUE
  value
}

warn_answers_pending <- function(caller) {
  warn_classed("tulvane_cluster_warning", paste(
    caller, "stopped while its workers were busy: their answers are",
    "still waiting on the connections of `cl`, and the next call on it",
    "would read them as its own. Replace the cluster:",
    "parallel::stopCluster(cl), then make a new one."), NULL)
}

# Runs fun(task, ...) on a worker and returns its error, if any, as a value:
# parallel would turn it into a message and lose its class.
worker_call <- function(task, fun, ...) {
  tryCatch(fun(task, ...), error = identity)
}

# The workers' answers from worker_call(), after raising the first error
# among them with its class, as the serial computation would have.
raise_worker_error <- function(answers) {
  for (answer in answers) if (inherits(answer, "error")) stop(answer)
  answers
}

# Runs on a worker: the version of Tulvane it loads, "" if none. Its
# environment is the base environment, so that sending it does not itself
# require the package on the worker.
worker_tulvane_version <- function() {
  if (!requireNamespace("Tulvane", quietly = TRUE)) return("")
  as.character(utils::packageVersion("Tulvane"))
}
environment(worker_tulvane_version) <- baseenv()

# Runs on a worker: loads Tulvane from `library`, where the master loaded it.
worker_load_tulvane <- function(library) {
  try(loadNamespace("Tulvane", lib.loc = library), silent = TRUE)
  TRUE
}
environment(worker_load_tulvane) <- baseenv()

# One block of consecutive observations per worker, each worker on one
# thread; block i stays on worker i with what the M-step needs, so that an
# iteration sends the workers only the parameters and receives scalars and
# the statistics, summed here in block order. The per-observation distances
# travel only when the caller asks for them (the t's profile of its degrees
# of freedom): at n = 100,000 they are 1.6 MB per E-step.
#
# An EM step takes one exchange where it can: the M-step needs the column
# statistic under the row precision it has just computed, which the workers
# cannot know, but every side statistic under any precision is a contraction
# of the p x p second moment of the completed residuals. Where computing and
# sending that costs less than a second exchange and a side pass
# (`exchange_seconds`, see cluster_exchange_seconds()), the workers return
# it with the E-step; otherwise the E-step's answers include the row
# statistic under the E-step's own column precision, the one the M-step asks
# for first, and the column statistic takes a second exchange. The final
# moments are computed here.
#
# A worker's error comes back as a value and is raised here with its class,
# so that the fit handles it as the serial fit would. An interruption while
# the workers are busy leaves their answers unread on the connections, where
# the next call on the cluster would take them for its own: then the blocks
# are not released (that would read the stale answers), and a cluster that
# outlives the fit (`user_cluster`) gets a warning that it needs replacing.
cluster_runner <- function(cl, blocks, data, units, weights, covariates, a,
                           b, user_cluster, exchange_seconds) {
  rows <- standardise_rows(data$rows, units)
  key <- basename(tempfile("mpem_fit_"))
  answers_pending <- FALSE
  on_workers <- function(tasks, fun, ...) {
    answers_pending <<- TRUE
    parts <- parallel::clusterApply(cl, tasks, worker_call, fun, ...)
    answers_pending <<- FALSE
    raise_worker_error(parts)
  }
  warn_if_answers_pending <- function() {
    if (answers_pending && user_cluster) warn_answers_pending("mpem_fit()")
  }
  # the fit can only close the runner once this function has returned it
  on.exit(warn_if_answers_pending())
  keys <- rep(list(key), length(blocks))
  on_workers(lapply(blocks, function(block) {
    list(key = key, rows = rows[block, , drop = FALSE],
         weights = weights[block],
         covariates = covariates[block, , drop = FALSE], a = a, b = b)
  }), worker_start)
  whole_moment <- second_moment_pays(max(lengths(blocks)), a, b,
                                     exchange_seconds)
  statistics <- NULL
  list(
    e_step = function(params, distances = FALSE) {
      # what the E-step reads, and no more: every byte is read 4 KB at a time
      needed <- params[c("coefficients", "row_precision", "col_precision",
                         "scale")]
      needed$t_df <- t_df(params)
      parts <- on_workers(keys, worker_e_step, needed, distances,
                          whole_moment)
      statistics <<- if (whole_moment) {
        list(moment = sum_parts(parts, "second_moment"))
      } else {
        list(precision = params$col_precision,
             row = sum_parts(parts, "row_statistic"))
      }
      list(loglik = sum(vapply(parts, `[[`, numeric(1), "loglik")),
           cross = sum_parts(parts, "cross"), gram = sum_parts(parts, "gram"),
           mahalanobis = unlist(lapply(parts, `[[`, "mahalanobis")),
           log_det = unlist(lapply(parts, `[[`, "log_det")))
    },
    side = function(precision, side) {
      if (whole_moment) {
        return(moment_side_statistic(statistics$moment, precision, side))
      }
      if (side == 0 && identical(precision, statistics$precision)) {
        return(statistics$row)
      }
      Reduce(`+`, on_workers(keys, worker_side, precision, side))
    },
    # shipping the conditional covariances back (23 MB for 200 observations
    # of 20 x 30 with a fifth missing) costs several E-steps: socket
    # connections read 4 KB at a time; one pass here costs one
    moments = function(params, keep_cov) {
      moments_like_x(exact_moments(rows, observation_means(covariates, params),
                                   params, units$spread, keep_cov),
                     data, units)
    },
    close = function() {
      if (answers_pending) return(warn_if_answers_pending())
      invisible(on_workers(keys, worker_close))
    }
  )
}

sum_parts <- function(parts, name) Reduce(`+`, lapply(parts, `[[`, name))

# Whether a worker of `largest` observations should return the second
# moment: its extra products and its p^2 doubles on the socket, against one
# exchange.
second_moment_pays <- function(largest, a, b, exchange_seconds) {
  extra <- largest * second_moment_extra_work(a, b) /
    multiply_adds_per_second + 8 * (a * b)^2 / socket_bytes_per_second
  extra < exchange_seconds
}

# The blocks that live on this process when it is a worker, by fit.
worker_blocks <- new.env(parent = emptyenv())

worker_start <- function(task) {
  assign(task$key, new_block(task$rows, task$weights, task$covariates,
                             task$a, task$b, 1L),
         envir = worker_blocks)
  TRUE
}

worker_e_step <- function(key, params, distances, whole_moment) {
  block <- get(key, envir = worker_blocks)
  summary <- block_e_step(block, params, distances, whole_moment)
  if (!whole_moment) {
    summary$row_statistic <- exact_block_side_cpp(block, params$col_precision,
                                                  0L)
  }
  summary
}

worker_side <- function(key, precision, side) {
  exact_block_side_cpp(get(key, envir = worker_blocks), precision, side)
}

worker_close <- function(key) {
  if (exists(key, envir = worker_blocks, inherits = FALSE)) {
    exact_block_free_cpp(get(key, envir = worker_blocks))
    rm(list = key, envir = worker_blocks)
  }
  TRUE
}

# Rates of this kind of machine that weigh work against exchanges: what the
# E-step's products reach on one core at R's default compiler flags on
# small blocks, and what a socket connection carries, reading 4 KB at a
# time.
multiply_adds_per_second <- 5e8
socket_bytes_per_second <- 1e8

# Multiply-adds of one EM step's passes over the data (the E-step and the
# two side statistics), for weighing them against exchanges, to within a
# factor of a few: per observation p (a + b) each for the conditional means,
# the log-likelihood and the two side statistics, p K for the mean's
# statistics, and where entries are missing 2 m p for the conditional
# mean and some fixed cost (none of it for the observations that the
# blocks meet through their fixed moments, where p <= 8 (a + b): the
# complete ones when there are at least p, and those of a missing pattern
# but its first when p more share it); per distinct missing pattern its
# factor and inverse,
# m^3 / 4 at the rate of large blocks, or |R|^3 + |C|^3 for a rectangle of
# rows R by columns C, and some fixed cost. Patterns are told apart by a
# weighted count of their entries, which can only merge two by rounding.
e_step_work <- function(missing, a, b, covariate_count) {
  p <- a * b
  counts <- rowSums(missing)
  key <- missing %*% ((seq_len(p) * 0.6180339887498949) %% 1)
  first <- !duplicated(key)
  distinct <- missing[first & counts > 0, , drop = FALSE]
  hit <- function(lines, index) {
    rowSums(matrix(vapply(lines, function(line) {
      rowSums(distinct[, index(line), drop = FALSE]) > 0
    }, logical(nrow(distinct))), nrow(distinct)))
  }
  rows_hit <- hit(seq_len(a), function(r) r + a * (seq_len(b) - 1))
  cols_hit <- hit(seq_len(b), function(c) (c - 1) * a + seq_len(a))
  m <- rowSums(distinct)
  factors <- ifelse(m == rows_hit * cols_hit, rows_hit^3 + cols_hit^3,
                    m^3 / 4)
  pattern <- match(key, key[first])
  sharing <- tabulate(pattern)[pattern]
  by_moments <- p <= 8 * (a + b) &
    (ifelse(counts == 0, sharing >= p, sharing - 1 >= p & !first))
  visited <- !by_moments
  sum(visited) * p * (4 * (a + b) + covariate_count) +
    sum((2 * counts * p + 500)[counts > 0 & visited]) + sum(factors + 4000)
}

# A function(workers, exchange_seconds) for check_cluster(): whether that
# many workers on one thread each, exchanging twice per EM step, finish its
# passes sooner than this process on `threads` threads (taken only where a
# pass is large enough, as the compiled passes do); if not, a message of
# class "tulvane_cluster_message" says that the fit runs here.
workers_pay_for <- function(missing, a, b, covariate_count, threads, call) {
  work <- e_step_work(missing, a, b, covariate_count)
  function(workers, exchange_seconds) {
    here <- work / multiply_adds_per_second /
      (if (work > 5e6) threads else 1)
    there <- work / multiply_adds_per_second / workers + 2 * exchange_seconds
    if (there < here) return(TRUE)
    inform_classed("tulvane_cluster_message", sprintf(paste(
      "mpem_fit() fits without `cl`: an EM step's passes over these data",
      "take about %.3g ms on %s here, and %d workers, exchanging",
      "twice per step at %.3g ms each, would not finish them sooner."),
      1000 * here, if (here == work / multiply_adds_per_second) "one thread"
      else sprintf("%d threads", threads), workers, 1000 * exchange_seconds),
      call)
    FALSE
  }
}

# Consecutive observations in at most `workers` blocks of about equal work:
# an observation with m missing entries costs about m^3 / 3 for its Cholesky
# factor and inverse plus entries * (a + b) for its products.
observation_blocks <- function(missing_counts, entries, workers) {
  if (length(missing_counts) == 0) return(list())
  cost <- entries * (1 + sqrt(entries)) + missing_counts^3
  middle <- cumsum(cost) - cost / 2
  block <- pmin(workers, floor(workers * middle / sum(cost)) + 1)
  unname(split(seq_along(missing_counts), block))
}
