# The driver of the long runs of random cases, tools/fuzz.R and
# tools/fuzz-fits.R, on the installed package. The cases run in batches in
# child R processes, one after the other, so that a crash of R names its
# seed and the run goes on after it. Each child writes a line to a progress
# file before each case and each of its steps (see fuzz_step()), and one
# with the verdict after the case; a step that runs past `step_seconds`,
# which R's own time limits do not always stop (code that catches errors
# also catches theirs), has its child stopped and counts as "slow".
#
# A script sources this file and calls fuzz_main() with its own path, the
# test helpers that define its cases and the name of its verdict(seed)
# function, which returns list(kind, problems): the kind of outcome, and
# what went wrong (nothing for a case that behaved). The run prints every
# misbehaving seed with its problems as it meets it; then how often each
# kind occurred and the problems once each; and exits with status 1 if any
# case misbehaved.

# `script`: the path of the calling script, which the children run. With
# the argument --in-process the cases run in this R instead, as they must
# under a checker that watches this process only (valgrind); a crash then
# ends the run.
fuzz_main <- function(script, helpers, verdict, default_count, what = "cases",
                      batch_size = 50L, step_seconds = 120) {
  script <- normalizePath(script)
  arguments <- commandArgs(trailingOnly = TRUE)
  if (identical(arguments[1], "--batch")) {
    # the helpers are sourced before run_batch() replaces their fuzz_step()
    judge <- load_cases(helpers, verdict, script)
    run_batch(judge, as.integer(arguments[2]), as.integer(arguments[3]),
              arguments[4])
    quit(status = 0L)
  }
  in_process <- "--in-process" %in% arguments
  arguments <- setdiff(arguments, "--in-process")
  count <- if (length(arguments) >= 1L) as.integer(arguments[[1]]) else
    as.integer(default_count)
  seed <- if (length(arguments) >= 2L) as.integer(arguments[[2]]) else 1L
  started <- proc.time()[["elapsed"]]
  verdicts <- new_verdicts()
  if (in_process) {
    judge <- load_cases(helpers, verdict, script)
    for (case_seed in seed + seq_len(count) - 1L) {
      judged <- judge(case_seed)
      verdicts$record(case_seed, judged$kind, judged$problems)
    }
  } else {
    run_in_children(verdicts$record, script, count, seed, batch_size,
                    step_seconds)
  }
  cat(sprintf("\n%d %s from seed %d in %.0f s\n", count, what, seed,
              proc.time()[["elapsed"]] - started))
  summarise_verdicts(verdicts$all(), what)
  quit(status = if (any(lengths(verdicts$all()$problems) > 0)) 1L else 0L)
}

# The function verdict(seed) of the helpers, which are sourced, with
# Tulvane loaded.
load_cases <- function(helpers, verdict, script) {
  directory <- file.path(dirname(script), "..", "tests", "testthat")
  for (helper in helpers) {
    sys.source(file.path(directory, helper), envir = globalenv())
  }
  suppressPackageStartupMessages(library(Tulvane))
  get(verdict, envir = globalenv())
}

# The verdicts met so far: record(seed, kind, problems), which prints the
# problems of a case that has any, and all(), list(seed, kind, problems).
new_verdicts <- function() {
  seeds <- integer()
  kinds <- character()
  problems <- list()
  list(
    record = function(seed, kind, case_problems) {
      seeds <<- c(seeds, seed)
      kinds <<- c(kinds, kind)
      problems <<- c(problems, list(case_problems))
      if (length(case_problems) > 0) {
        cat(sprintf("seed %d: %s\n", seed,
                    paste(case_problems, collapse = "\n    ")))
      }
    },
    all = function() list(seed = seeds, kind = kinds, problems = problems))
}

# In a child: judge(seed) of the cases first, first + 1, ..., `count` of
# them, reported in the file `progress`.
run_batch <- function(judge, first, count, progress) {
  say <- function(...) cat(..., "\n", sep = "\t", file = progress,
                           append = TRUE)
  assign("fuzz_step", function(where) say("step", where), envir = globalenv())
  say("pid", Sys.getpid())
  for (seed in first + seq_len(count) - 1L) {
    say("start", seed)
    judged <- judge(seed)
    problems <- gsub("[[:cntrl:]]", " ", judged$problems)
    say("done", seed, judged$kind, paste(problems, collapse = "\037"))
  }
}

# Records the verdicts of the cases seed, ..., seed + count - 1, run in
# batches of children. A child that dies gives its running case the kind
# "crash"; one whose step runs too long is stopped, its case "slow". The
# next child starts after that case.
run_in_children <- function(record, script, count, seed, batch_size,
                            step_seconds) {
  last <- seed + count - 1L
  next_seed <- seed
  while (next_seed <= last) {
    size <- min(batch_size, last - next_seed + 1L)
    child <- run_child(script, next_seed, size, step_seconds)
    for (fields in child$done) {
      problems <- if (length(fields) >= 4L && nzchar(fields[4])) {
        strsplit(fields[4], "\037", fixed = TRUE)[[1]]
      } else character()
      record(as.integer(fields[2]), fields[3], problems)
    }
    next_seed <- next_seed + length(child$done)
    if (length(child$done) < size) {
      # the case the child was in when it died or was stopped
      record(next_seed, child$kind, child$problem)
      next_seed <- next_seed + 1L
    }
  }
}

# Runs one child on `size` cases from `first` and watches its progress:
# list(done, the fields of its "done" lines; kind and problem, of the case
# it was in when it ended early).
run_child <- function(script, first, size, step_seconds) {
  files <- tempfile(c("progress-", "log-", "status-"))
  on.exit(unlink(files))
  names(files) <- c("progress", "log", "status")
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- sprintf("%s %s --batch %d %d %s > %s 2>&1; echo $? > %s",
                     shQuote(rscript), shQuote(script), first, size,
                     shQuote(files[["progress"]]), shQuote(files[["log"]]),
                     shQuote(files[["status"]]))
  system2("sh", c("-c", shQuote(command)), wait = FALSE)
  read <- function() {
    if (!file.exists(files[["progress"]])) return(list())
    strsplit(readLines(files[["progress"]], warn = FALSE), "\t")
  }
  last_line <- NULL
  since <- proc.time()[["elapsed"]]
  stopped <- NULL
  repeat {
    status <- if (file.exists(files[["status"]])) {
      readLines(files[["status"]], warn = FALSE)
    }
    if (length(status) > 0) break
    lines <- read()
    latest <- if (length(lines)) lines[[length(lines)]]
    if (!identical(latest, last_line)) {
      last_line <- latest
      since <- proc.time()[["elapsed"]]
    } else if (is.null(stopped) && !is.null(latest) &&
               latest[1] %in% c("start", "step") &&
               proc.time()[["elapsed"]] - since > step_seconds) {
      pid <- as.integer(lines[[1]][2])
      tools::pskill(pid, tools::SIGKILL)
      stopped <- if (latest[1] == "step") latest[2] else "the case"
    }
    Sys.sleep(0.2)
  }
  lines <- read()
  done <- Filter(function(fields) fields[1] == "done", lines)
  if (!is.null(stopped)) {
    return(list(done = done, kind = "slow", problem = sprintf(
      "%s: slow: still running after %g s, stopped", stopped, step_seconds)))
  }
  said <- grep("[^[:space:]]", readLines(files[["log"]], warn = FALSE),
               value = TRUE)
  # R's own report of a crash: "*** caught segfault ***" and its cause
  cause <- grep("caught|cause", said, value = TRUE)
  list(done = done, kind = "crash", problem = sprintf(
    "R died (status %s): %s", status[1],
    paste(if (length(cause)) cause else utils::tail(said, 1),
          collapse = " / ")))
}

# How often each kind occurred, and the problems once each (numbers aside)
# with how many cases met them and the first seed that did.
summarise_verdicts <- function(verdicts, what) {
  kinds <- table(verdicts$kind)
  print(data.frame(kind = names(kinds), cases = as.vector(kinds)),
        row.names = FALSE)
  bad <- which(lengths(verdicts$problems) > 0)
  if (length(bad) > 0) {
    problems <- unlist(verdicts$problems[bad])
    seeds <- rep(verdicts$seed[bad], lengths(verdicts$problems[bad]))
    key <- gsub("-?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "#", problems)
    first <- !duplicated(key)
    counts <- table(key)[key[first]]
    cat("\nDistinct problems (cases, first seed):\n")
    cat(sprintf("%5d  seed %-6d %s\n", as.vector(counts), seeds[first],
                problems[first]), sep = "")
  }
  cat(sprintf("%d %s misbehaved\n", length(bad), what))
}
