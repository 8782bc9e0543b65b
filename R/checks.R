# Argument checks of the exported functions. Each failure is an error of
# class "tulvane_argument_error" whose message names the argument and says
# what was expected, and whose call is the user's call.

# `given` describes what the user passed (see describe()).
abort_argument <- function(argument, expected, given, call) {
  message <- sprintf("`%s` must be %s, not %s.", argument, expected, given)
  stop(structure(
    class = c("tulvane_argument_error", "error", "condition"),
    list(message = message, call = call, argument = argument)
  ))
}

# A short description of what the user gave, for error messages.
describe <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.data.frame(value)) return("a data frame")
  if (is.function(value)) return("a function")
  if (is.list(value) && !is.array(value)) {
    return(sprintf("a list of length %d", length(value)))
  }
  dim <- dim(value)
  type <- if (is.numeric(value)) "numeric" else typeof(value)
  if (length(dim) >= 2) {
    return(sprintf("a %s %s", paste(dim, collapse = " x "),
                   if (length(dim) == 2) paste(type, "matrix") else
                     paste(type, "array")))
  }
  if (length(value) == 1 && is.atomic(value)) {
    return(if (is.character(value)) encodeString(value, quote = "\"") else
      format(value))
  }
  sprintf("a %s vector of length %d", type, length(value))
}

# A warning of the package's own `class`, raised in the user's `call`.
warn_classed <- function(class, message, call) {
  warning(structure(class = c(class, "warning", "condition"),
                    list(message = message, call = call)))
}

# A message of the package's own `class`, for the user's `call`.
inform_classed <- function(class, message, call) {
  message(structure(class = c(class, "message", "condition"),
                    list(message = paste0(message, "\n"), call = call)))
}

`%||%` <- function(value, default) if (is.null(value)) default else value

# A plain copy of a user's vector or array, made by reading it only. R's own
# comparisons, rep(), matrix() and aperm() ask a wrapped (ALTREP) vector for
# writable values, which makes it forget what it knows of them (sorted, free
# of NA): the checks and conversions work on this copy instead.
plain_copy <- function(value) {
  if (!is.atomic(value) || is.null(value)) return(value)
  copy <- value[seq_along(value)]
  attributes(copy) <- attributes(value)
  copy
}

is_single_number <- function(value) {
  is.numeric(value) && length(value) == 1 && is.null(dim(value)) &&
    !is.na(value)
}

# Whole numbers are passed on as R integers, so they stop at R's largest.
is_whole_number <- function(value, minimum) {
  is_single_number(value) && is.finite(value) && value == round(value) &&
    value >= minimum && value <= .Machine$integer.max
}

check_whole_number <- function(value, argument, minimum, call) {
  if (!is_whole_number(value, minimum)) {
    abort_argument(argument, sprintf(
      "a single whole number from %d to %d", minimum, .Machine$integer.max),
      describe(value), call)
  }
  as.integer(value)
}

# A seed of set.seed(): NULL, or a whole number that R's integers hold
# (set.seed() would cut a fraction off, and refuses larger numbers with a
# message of its own).
check_seed <- function(seed, call) {
  if (is.null(seed) || is_whole_number(seed, -.Machine$integer.max)) {
    return(seed)
  }
  abort_argument("seed", sprintf(
    "NULL or a single whole number from %d to %d", -.Machine$integer.max,
    .Machine$integer.max), describe(seed), call)
}

# One of `choices`; the first when left at the default, all of them, as
# match.arg() does.
check_choice <- function(value, argument, choices, call) {
  if (identical(value, choices)) return(choices[1])
  if (!(is.character(value) && length(value) == 1 && value %in% choices)) {
    abort_argument(argument, paste0('"', choices, '"', collapse = " or "),
                   describe(value), call)
  }
  value
}

check_flag <- function(value, argument, call) {
  if (!(is.logical(value) && length(value) == 1 && !is.na(value))) {
    abort_argument(argument, "TRUE or FALSE", describe(value), call)
  }
  value
}

# Non-negative finite observation weights: one per observation, or one value
# for all of them.
check_weights <- function(weights, n, call, positive_sum = FALSE) {
  weights <- plain_copy(weights)
  expected <- if (n == 1) {
    sprintf("a single finite %s number (the weight of the one observation)",
            if (positive_sum) "positive" else "non-negative")
  } else {
    sprintf("a numeric vector of length 1 or %d (one per observation) with finite, non-negative values and a finite sum%s",
            n, if (positive_sum) " that are not all zero" else "")
  }
  if (!is.numeric(weights) || !is.null(dim(weights)) ||
      !(length(weights) %in% c(1, n))) {
    abort_argument("weights", expected, describe(weights), call)
  }
  problem <- if (anyNA(weights)) {
    sprintf("weights with %d NA value%s, the first at position %d",
            sum(is.na(weights)), if (sum(is.na(weights)) > 1) "s" else "",
            which(is.na(weights))[1])
  } else if (any(!is.finite(weights))) {
    sprintf("weights with a value of %s at position %d",
            format(weights[!is.finite(weights)][1]), which(!is.finite(weights))[1])
  } else if (any(weights < 0)) {
    sprintf("weights with a negative value, %s at position %d",
            format(weights[weights < 0][1]), which(weights < 0)[1])
  } else if (!is.finite(sum(weights))) {
    "weights whose sum overflows"
  } else if (positive_sum && !(sum(weights) > 0)) {
    "weights that are all zero"
  }
  if (!is.null(problem)) {
    abort_argument("weights", expected,
                   if (n == 1) describe(weights) else problem, call)
  }
  rep_len(as.double(weights), n)
}

# A finite numeric matrix of the given shape; returns it as a plain double
# matrix (no dimnames).
check_matrix <- function(value, argument, rows, cols, call, what = "") {
  value <- plain_copy(value)
  expected <- sprintf("a finite%s numeric %d x %d matrix", what, rows, cols)
  if (!is.numeric(value) || !identical(as.integer(dim(value)),
                                       as.integer(c(rows, cols)))) {
    abort_argument(argument, expected, describe(value), call)
  }
  if (any(!is.finite(value))) {
    abort_argument(argument, expected, "a matrix with entries that are not finite",
                   call)
  }
  matrix(as.double(value), rows, cols)
}

# Symmetric up to rounding relative to the matrix's largest entry, so that
# the test does not depend on the units.
is_nearly_symmetric <- function(value) {
  max(abs(value - t(value))) <= 100 * .Machine$double.eps * max(abs(value))
}

is_positive_definite <- function(value) {
  all(is.finite(value)) && is_nearly_symmetric(value) &&
    !inherits(try(chol(value), silent = TRUE), "try-error")
}

# A symmetric positive definite matrix of the given order.
check_precision <- function(value, argument, order, call) {
  value <- check_matrix(value, argument, order, order, call,
                        " symmetric positive definite")
  symmetric <- is_nearly_symmetric(value)
  if (!symmetric || inherits(try(chol(value), silent = TRUE), "try-error")) {
    abort_argument(argument, sprintf(
      "a finite symmetric positive definite numeric %d x %d matrix", order,
      order), if (symmetric) "a matrix that is not positive definite" else
        "an asymmetric matrix", call)
  }
  value
}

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

# A confidence level of confint().
check_level <- function(level, call) {
  if (!(is_single_number(level) && level > 0 && level < 1)) {
    abort_argument("level", "a single number between 0 and 1", describe(level),
                   call)
  }
  level
}

# confint()'s `parm` as names among `names`: all of them when missing, and
# positions turned into names; `expected` says what it may be.
check_parm <- function(parm, names, expected, call) {
  if (is.null(parm)) return(names)
  given <- parm
  if (is.numeric(parm)) {
    outside <- !(parm %in% seq_along(names))
    if (any(outside)) {
      abort_argument("parm", expected, sprintf(
        "position %s (there are %d)", format(parm[outside][1]), length(names)),
        call)
    }
    parm <- names[parm]
  }
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% names)) {
    unknown <- if (is.character(parm)) parm[!(parm %in% names)] else NULL
    abort_argument("parm", expected, if (length(unknown) > 0) {
      encodeString(unknown[1], quote = "\"")
    } else describe(given), call)
  }
  parm
}

# Column labels of intervals, as stats::confint() writes them: "2.5 %".
percent_labels <- function(probabilities) {
  paste(format(100 * probabilities, trim = TRUE, scientific = FALSE,
               digits = 3), "%")
}
