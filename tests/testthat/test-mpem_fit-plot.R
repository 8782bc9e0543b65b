# A fit with long row names, as an array and as a matrix of rows.
named_fits <- function() {
  set.seed(601)
  x <- hide_entries(simulate_matrix_normal(12, matrix(1:12, 4), diag(4),
                                           0.5^abs(outer(1:3, 1:3, "-"))), 0.2)
  x[, , 1][is.na(x[, , 1])] <- 0  # the first observation complete
  x[1, 1, 2] <- NA  # the second one not
  dimnames(x) <- list(c("DriversKilled", "front", "rear", "PetrolPrice"),
                      c("Jan", "Feb", "Mar"), paste0("year", 1:12))
  rows <- t(apply(x, 3, as.vector))
  rownames(rows) <- dimnames(x)[[3]]
  list(array = mpem_fit(x), matrix = mpem_fit(rows, nrow = 4))
}

# A fit of 50 x 45 observations made by hand: only what the plots read.
large_fit <- function() {
  set.seed(602)
  correlation <- function(k, prefix) {
    cov <- crossprod(matrix(rnorm(k * (k + 10)), k + 10, k))
    dimnames(cov) <- rep(list(sprintf("%s_%02d", prefix, seq_len(k))), 2)
    cov
  }
  structure(list(
    mean = matrix(0, 50, 45), row_cov = correlation(50, "MeasurementStation"),
    col_cov = correlation(45, "week"), loglik = cumsum(1 / (1:30)),
    iterations = 30L
  ), class = "mpem_fit")
}

draw <- function(code, width = 1200, height = 600) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = width, height = height)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  code
}

test_that("every panel draws and the graphical parameters come back", {
  fits <- named_fits()
  draw({
    before <- graphics::par(c("mfrow", "mai", "cex"))
    for (fit in fits) {
      expect_silent(plot(fit))
      expect_silent(plot(fit, which = 1:4))
      expect_silent(plot(fit, which = 4, observation = 3))
      expect_identical(graphics::par(c("mfrow", "mai", "cex")), before)
    }
    expect_silent(plot(large_fit(), which = 2:3))
  })
  pdf(NULL)
  expect_silent(plot(fits$array, which = c(4, 2, 2)))
  dev.off()
})

test_that("imputations take one frame per row of the observation in the caller's layout", {
  fit <- named_fits()$array
  draw({
    graphics::layout(matrix(1:6, 3))
    plot(fit, which = 4, layout = FALSE)
    expect_identical(graphics::par("mfg")[1:2], c(1L, 2L))
    plot(fit, which = 1, layout = FALSE)
    expect_identical(graphics::par("mfg")[1:2], c(2L, 2L))
  })
})

test_that("the observation drawn is the first with gaps unless one is named", {
  fits <- named_fits()
  for (fit in fits) {
    expect_identical(check_observation(NULL, fit, NULL), 2L)
    expect_identical(check_observation("year5", fit, NULL), 5L)
    expect_identical(check_observation(12, fit, NULL), 12L)
  }
  complete <- fits$array
  complete$missing[] <- FALSE
  expect_identical(check_observation(NULL, complete, NULL), 1L)
})

test_that("bad panels and observations are named", {
  fit <- named_fits()$array
  cases <- list(
    list("which", list(which = 5)),
    list("which", list(which = integer())),
    list("which", list(which = "map")),
    list("which", list(which = c(1, NA))),
    list("observation", list(which = 4, observation = 13)),
    list("observation", list(which = 4, observation = 0)),
    list("observation", list(which = 4, observation = "year13")),
    list("observation", list(which = 4, observation = 1:2)),
    list("layout", list(layout = NA))
  )
  pdf(NULL)
  on.exit(dev.off())
  for (case in cases) {
    error <- expect_error(do.call(plot, c(list(fit), case[[2]])),
                          class = "tulvane_argument_error")
    expect_identical(error$argument, case[[1]])
  }
  expect_error(plot(fit, which = 4, observation = 13),
               "^`observation` must be NULL, a whole number from 1 to 12 or the name of an observation, not 13.$")
})

test_that("a side of one row or column draws no correlation map", {
  set.seed(603)
  x <- array(rnorm(1 * 4 * 30), c(1, 4, 30))
  x[1, 2, 1:5] <- NA
  fit <- mpem_fit(x)
  expect_identical(default_panels(fit), c(1, 3))
  draw(expect_silent(plot(fit)))
  error <- expect_error(plot(fit, which = 2), class = "tulvane_argument_error")
  expect_identical(error$argument, "which")
  expect_match(conditionMessage(error), "no row correlations")
  # the transposed data have no column correlations
  flipped <- mpem_fit(aperm(x, c(2, 1, 3)))
  expect_identical(default_panels(flipped), c(1, 2))
  expect_error(plot(flipped, which = 1:3), "no column correlations")
})

test_that("the log-likelihood trace ticks at whole iterations", {
  cases <- list(list(1, 1), list(2, 1:2), list(3, 1:3), list(4, 1:4),
                list(30, c(1, 5, 10, 15, 20, 25, 30)))
  for (case in cases) {
    expect_identical(iteration_ticks(case[[1]]), as.numeric(case[[2]]))
  }
})

test_that("rows and columns named by increasing numbers stand at their values", {
  days <- c(0, 1, 2, 4, 7, 10, 14, 21)
  cases <- list(
    list(labels = as.character(days), at = days,
         edges = c(-0.5, 0.5, 1.5, 3, 5.5, 8.5, 12, 17.5, 24.5)),
    list(labels = c("1e-3", "0.5", "2"), at = c(0.001, 0.5, 2),
         edges = c(0.001 - 0.2495, 0.2505, 1.25, 2.75)),
    list(labels = as.character(rev(days)), at = 1:8, edges = 0.5 + 0:8),
    list(labels = c("Mon", "Tue", "Wed"), at = 1:3, edges = 0.5 + 0:3),
    list(labels = NULL, at = 1:3, edges = 0.5 + 0:3),
    list(labels = "7", at = 7, edges = c(6.5, 7.5)))
  for (case in cases) {
    positions <- side_positions(case$labels, length(case$at))
    expect_equal(positions, list(at = case$at, edges = case$edges),
                 label = paste(case$labels, collapse = " "))
  }

  set.seed(604)
  x <- hide_entries(simulate_matrix_normal(20, matrix(0, 3, 8), diag(3),
                                           0.7^abs(outer(days, days, "-"))),
                    0.2)
  dimnames(x) <- list(c("a", "b", "c"), day = days, NULL)
  fit <- mpem_fit(x, col_structure = "ar1")
  draw({
    # the column map spans the days, row 1 (day 0) at the top
    plot(fit, which = 3, layout = FALSE)
    expect_equal(graphics::par("usr"), c(-0.5, 24.5, -24.5, 0.5))
    # the strips span the days and 4% more on either side, as plots do
    plot(fit, which = 4, layout = FALSE)
    expect_equal(graphics::par("usr")[1:2], c(-0.5, 24.5) + c(-1, 1))
  })
})
