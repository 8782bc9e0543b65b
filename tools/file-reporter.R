# A testthat reporter for logs: one line per test file with its counts and
# time, then every failure, error and warning in full, the reasons for
# skipping, and the totals.
FileReporter <- R6::R6Class("FileReporter",
  inherit = testthat::Reporter,
  public = list(
    file = NULL,
    counts = NULL,
    started = NULL,
    issues = list(),
    skips = character(),

    start_file = function(filename) {
      self$file <- filename
      self$counts <- c(passed = 0L, failed = 0L, warned = 0L, skipped = 0L)
      self$started <- proc.time()[["elapsed"]]
    },

    add_result = function(context, test, result) {
      kind <- if (inherits(result, c("expectation_failure", "expectation_error"))) {
        "failed"
      } else if (inherits(result, "expectation_warning")) {
        "warned"
      } else if (inherits(result, "expectation_skip")) {
        "skipped"
      } else {
        "passed"
      }
      self$counts[[kind]] <- self$counts[[kind]] + 1L
      if (kind %in% c("failed", "warned")) {
        self$issues[[length(self$issues) + 1]] <- list(test = test,
                                                      result = result)
      }
      if (kind == "skipped") {
        self$skips <- c(self$skips, sprintf("%s: %s", test, result$message))
      }
    },

    end_file = function() {
      counts <- self$counts
      shown <- counts[counts > 0 | names(counts) %in% c("passed", "failed")]
      self$cat_line(sprintf(
        "%-4s %-34s %s (%.1f s)",
        if (counts[["failed"]] > 0) "FAIL" else "ok",
        context_name(self$file),
        paste(shown, names(shown), collapse = ", "),
        proc.time()[["elapsed"]] - self$started))
    },

    end_reporter = function() {
      for (issue in self$issues) {
        result <- issue$result
        location <- if (!is.null(result$srcref)) {
          sprintf(" (%s:%d)", basename(utils::getSrcFilename(result$srcref)),
                  result$srcref[[1]])
        } else ""
        type <- if (inherits(result, "expectation_warning")) "Warning" else
          if (inherits(result, "expectation_error")) "Error" else "Failure"
        self$cat_line()
        self$cat_line(sprintf("== %s%s: %s", type, location, issue$test))
        self$cat_line(format(result))
      }
      if (length(self$skips) > 0) {
        self$cat_line()
        self$cat_line("Skipped:")
        self$cat_line(paste("  ", self$skips))
      }
    }
  )
)

context_name <- function(filename) sub("\\.[Rr]$", "", basename(filename))
