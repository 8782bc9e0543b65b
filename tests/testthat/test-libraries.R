# The library Tulvane registers its one routine and nothing else; the fit's
# compiled code lives in TulvaneFit. No function of the package writes to
# what the caller passed, not even to what R knows of it.

test_that("Tulvane registers exactly one .Call routine and TulvaneFit the fit's", {
  routines <- getDLLRegisteredRoutines("Tulvane")
  expect_identical(names(routines$.Call), "_Tulvane_mpem_moments_cpp")
  expect_identical(routines$.Call[[1]]$numParameters, 13L)
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  fit_routines <- names(getDLLRegisteredRoutines("TulvaneFit")$.Call)
  expect_true(length(fit_routines) > 0)
  expect_true(all(startsWith(fit_routines, "_TulvaneFit_")))
})

test_that("wrapped arguments keep what R knows of them (sorted, free of NA)", {
  # a wrapper that knows its values are sorted and free of NA forgets it
  # when asked for writable values
  wrap <- function(value) .Internal(wrap_meta(value, 1L, 1L))
  set.seed(1)
  x <- hide_entries(simulate_matrix_normal(12, matrix(0, 2, 3), diag(2),
                                           diag(3)), 0.2)
  rows <- t(matrix(x, 6))
  fit <- mpem_fit(x)
  calls <- list(
    moments_weights = function(w) mpem_moments(x, matrix(0, 2, 3), diag(2), diag(3), weights = w),
    moments_mean = function(m) mpem_moments(x, m, diag(2), diag(3)),
    moments_precision = function(p) mpem_moments(x, matrix(0, 2, 3), p, diag(3)),
    moments_x = function(v) mpem_moments(v, matrix(0, 2, 3), diag(2), diag(3)),
    fit_weights = function(w) mpem_fit(x, weights = w),
    fit_x = function(v) mpem_fit(v, nrow = 2),
    fit_structure = function(s) mpem_fit(x, col_structure = s),
    predict_newdata = function(v) predict(fit, v)
  )
  arguments <- list(
    moments_weights = seq(1, 2, length.out = 12),
    moments_mean = matrix(0, 2, 3),
    moments_precision = diag(2),
    moments_x = rows,
    fit_weights = seq(1, 2, length.out = 12),
    fit_x = rows,
    fit_structure = diag(3),
    predict_newdata = rows
  )
  for (name in names(calls)) {
    wrapped <- wrap(arguments[[name]])
    before <- serialize(wrapped, NULL)
    calls[[name]](wrapped)
    expect_identical(serialize(wrapped, NULL), before, info = name)
  }
})

test_that("unloading the namespace unloads both libraries, and loading it again works", {
  # in another process: this one's tests need the package loaded
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  child <- bquote({
    .libPaths(c(.(dirname(find.package("Tulvane"))), .libPaths()))
    loaded <- function() {
      paste(intersect(c("Tulvane", "TulvaneFit"), names(getLoadedDLLs())),
            collapse = " ")
    }
    fits <- function() {
      set.seed(1)
      x <- array(rnorm(120), c(2, 3, 20))
      x[c(1, 8, 30)] <- NA
      c(Tulvane::mpem_fit(x)$converged,
        is.list(Tulvane::mpem_moments(x, matrix(0, 2, 3), diag(2), diag(3))))
    }
    library(Tulvane)
    before <- c(loaded(), fits())
    detach("package:Tulvane", unload = TRUE)
    unloaded <- loaded()
    # the finalizers of the fit's dropped blocks have run
    invisible(gc())
    library(Tulvane)
    cat(before, unloaded, loaded(), fits(), sep = "\n")
  })
  writeLines(deparse(child), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), script,
                    stdout = TRUE, stderr = FALSE)
  expect_identical(output, c("Tulvane TulvaneFit", "TRUE", "TRUE", "",
                             "Tulvane TulvaneFit", "TRUE", "TRUE"))
})
