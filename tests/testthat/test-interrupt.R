# A call that would run for hours must stop soon after the user interrupts it,
# release what it holds and leave its arguments as they were.

long_request <- function() {
  args <- sized_request(4L, 40L, 40L)
  args$x[seq(1L, length(args$x), by = 3L)] <- NA
  args$sweeps <- .Machine$integer.max
  args
}

# State of a process from /proc: "Z" once it has exited but not been reaped,
# NA once it is gone.
process_state <- function(pid) {
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                   error = function(e) NA_character_, warning = function(w) NA_character_)
  if (is.na(stat[1])) return(NA_character_)
  strsplit(sub("^.*\\) ", "", stat[1]), " ", fixed = TRUE)[[1]][1]
}

has_exited <- function(pid) {
  state <- process_state(pid)
  is.na(state) || state %in% c("Z", "X")
}

wait_until <- function(condition, seconds) {
  deadline <- Sys.time() + seconds
  while (!condition()) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.02)
  }
  TRUE
}

test_that("SIGINT stops a long call in another R process within a fraction of a second", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "reads process states from /proc")

  pid_file <- tempfile()
  request_file <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(pid_file, request_file, script)), add = TRUE)
  saveRDS(long_request(), request_file)
  # The process id is written whole or not at all, just before the call.
  child <- bquote({
    .libPaths(c(.(dirname(find.package("Tulvane"))), .libPaths()))
    args <- readRDS(.(request_file))
    writeLines(as.character(Sys.getpid()), .(paste0(pid_file, ".part")))
    file.rename(.(paste0(pid_file, ".part")), .(pid_file))
    do.call(Tulvane:::mpem_moments_cpp, args)
  })
  writeLines(deparse(child), script)
  system(paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
               ">/dev/null 2>&1"), wait = FALSE)

  expect_true(wait_until(function() file.exists(pid_file), 30))
  pid <- as.integer(readLines(pid_file))
  on.exit(if (!has_exited(pid)) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  # well inside the sweeps
  Sys.sleep(1)
  expect_false(has_exited(pid))

  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  expect_true(wait_until(function() has_exited(pid), 5))
  expect_lt(as.numeric(Sys.time() - sent, units = "secs"), 2)
})

test_that("a call stopped from R releases what it holds and changes no argument", {
  # R's elapsed-time limit is checked where R checks for interrupts, so it
  # stops the call as Ctrl-C would, without a signal.
  args <- long_request()
  before <- lapply(args, serialize, connection = NULL)
  cells_before <- gc(full = TRUE)["Vcells", "used"]
  old <- options(show.error.messages = FALSE)
  on.exit(options(old), add = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  for (i in 1:3) {
    started <- Sys.time()
    outcome <- tryCatch({
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      call_routine(args)
    }, interrupt = function(condition) "interrupted")
    setTimeLimit()
    expect_identical(outcome, "interrupted")
    expect_lt(as.numeric(Sys.time() - started, units = "secs"), 1.5)
  }
  expect_lt(gc(full = TRUE)["Vcells", "used"] - cells_before, 1e5)
  expect_identical(lapply(args, serialize, connection = NULL), before)
  expect_identical(judge_call(valid_request())$kind, "result")
})

# 40 observations of 30 x 30 with 85% of the entries missing at random: each
# E-step of a fit takes seconds.
slow_fit_data <- function() {
  # 40 observations of 30 x 30, all but the first with 85% of the entries
  # missing at random (the first complete, so that every entry's mean is
  # identified)
  set.seed(1)
  x <- array(rnorm(36000), c(30, 30, 40))
  x[c(rep(FALSE, 900), runif(35100) < 0.85)] <- NA
  x
}

test_that("SIGINT stops a fit on two threads within a fraction of a second", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "reads process states from /proc")
  directory <- tempfile("threaded")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  pid_file <- file.path(directory, "pid")
  outcome_file <- file.path(directory, "outcome")
  script <- file.path(directory, "fit.R")
  # each missing pattern of its E-steps takes a few hundredths of a second
  child <- bquote({
    .libPaths(c(.(dirname(find.package("Tulvane"))), .libPaths()))
    library(Tulvane)
    x <- local(.(body(slow_fit_data)))
    written <- function(text, file) {
      writeLines(text, paste0(file, ".part"))
      file.rename(paste0(file, ".part"), file)
    }
    written(as.character(Sys.getpid()), .(pid_file))
    outcome <- tryCatch({
      mpem_fit(x, threads = 2, ridge = 1)
      "finished"
    }, interrupt = function(condition) "interrupted")
    written(outcome, .(outcome_file))
  })
  writeLines(deparse(child), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  expect_true(wait_until(function() file.exists(pid_file), 30))
  pid <- as.integer(readLines(pid_file))
  on.exit(if (!has_exited(pid)) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(1.5)
  expect_false(file.exists(outcome_file))
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  expect_true(wait_until(function() file.exists(outcome_file), 10))
  expect_lt(as.numeric(Sys.time() - sent, units = "secs"), 2)
  expect_identical(readLines(outcome_file), "interrupted")
})

test_that("a time limit stops a threaded fit with an error that R code catches, and the process goes on", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  child <- bquote({
    .libPaths(c(.(dirname(find.package("Tulvane"))), .libPaths()))
    library(Tulvane)
    x <- local(.(body(slow_fit_data)))
    caught <- tryCatch({
      setTimeLimit(elapsed = 1, transient = TRUE)
      suppressWarnings(mpem_fit(x, threads = 2, ridge = 1))
      "finished"
    }, error = function(e) class(e))
    setTimeLimit()
    # the pass's threads have stopped: the process is idle while it sleeps
    before <- proc.time()
    Sys.sleep(0.5)
    busy <- sum((proc.time() - before)[c("user.self", "sys.self")])
    cat(caught, busy < 0.25, "went on", sep = "\n")
  })
  writeLines(deparse(child), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), script,
                    stdout = TRUE, stderr = FALSE)
  expect_identical(output, c("simpleError", "error", "condition", "TRUE",
                             "went on"))
})

test_that("a time limit in a compiled pass or in a loop in R is R's error, in the user's call", {
  x <- slow_fit_data()
  set.seed(2)
  small <- array(rnorm(720), c(3, 4, 60))
  small[sample(720, 30)] <- NA
  ar1 <- mpem_fit(small, col_structure = "ar1")
  unstructured <- mpem_fit(small)
  wide <- array(rnorm(1200), c(5, 6, 40))
  wide[sample(1200, 30)] <- NA
  toeplitz <- mpem_fit(wide, col_structure = "toeplitz")
  on.exit(setTimeLimit(), add = TRUE)
  cells_before <- gc(full = TRUE)["Vcells", "used"]
  # the calls as a user makes them, and the function their error names; the
  # Toeplitz refits spend most of their time in a search that falls back
  # on failed steps, which must not take the time limit for one
  cases <- list(
    list(quote(suppressWarnings(mpem_fit(x, threads = 2, ridge = 1))), "mpem_fit"),
    list(quote(anova(ar1, unstructured, test = "bootstrap", R = 1e5)), "anova.mpem_fit"),
    list(quote(suppressWarnings(mpem_impute(toeplitz, m = 300))), "mpem_impute"))
  for (case in cases) {
    started <- Sys.time()
    caught <- tryCatch({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      eval(case[[1]])
      NULL
    }, error = identity)
    setTimeLimit()
    label <- case[[2]]
    expect_s3_class(caught, "simpleError")
    expect_identical(conditionMessage(caught),
                     gettext("reached elapsed time limit", domain = "R"),
                     info = label)
    expect_identical(as.character(conditionCall(caught)[[1]]), label)
    expect_lt(as.numeric(Sys.time() - started, units = "secs"), 5)
  }
  expect_lt(gc(full = TRUE)["Vcells", "used"] - cells_before, 1e5)
  expect_true(mpem_fit(small)$converged)
})
