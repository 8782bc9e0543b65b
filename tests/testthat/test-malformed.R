# A "dim" that disagrees with the length of its value, which only a damaged or
# crafted file can carry: taken at its word it would read or write outside the
# value's storage.

malformations <- odd_matrices[c("too_long", "too_short", "negative_dim",
                                "na_dim", "double_dim", "wrapping_dim")]

expect_outcome <- function(args, kind, label) {
  expect_identical(judge_call(args), list(kind = kind, problems = NULL),
                   label = label)
}

test_that("a matrix argument whose dim disagrees with its length is not a matrix", {
  request <- valid_request()
  for (name in c("x", "mean", "row_precision", "col_precision", "completed")) {
    for (malformation in names(malformations)) {
      args <- request
      args[[name]] <- malformations[[malformation]](request[[name]])
      expect_outcome(args, "not_a_matrix", paste(name, malformation))
    }
    # stored as integer, it is coerced first and then found malformed
    args <- request
    args[[name]] <- malformed_matrix(nrow(request[[name]]), ncol(request[[name]]),
                                     length(request[[name]]) + 1L, "integer")
    expect_outcome(args, "not_a_matrix", paste(name, "integer"))
  }
})

test_that("a warm start whose dim disagrees with its length is not a matrix", {
  # observation 1 has missing entries, observation 2 has none
  request <- valid_request()
  elements <- list(
    five_by_five_with_400_values = malformed_matrix(5L, 5L, 400L),
    too_short = malformed_matrix(5L, 5L, 3L),
    empty = malformed_matrix(2L, 2L, 0L),
    integer = malformed_matrix(1L, 1L, 2L, "integer"),
    negative = with_raw_dim(c(1, 2), c(-1L, -2L)),
    character = malformed_matrix(1L, 1L, 3L, "character")
  )
  for (observation in 1:2) {
    for (element in names(elements)) {
      args <- request
      args$conditional_cov[[observation]] <- elements[[element]]
      expect_outcome(args, "not_a_matrix", paste(observation, element))
    }
  }
})

test_that("a malformed value fails where its argument is converted or parsed", {
  request <- valid_request()
  malformed <- malformations$too_long
  letters_matrix <- matrix("a", 2L, 2L)
  cases <- list(
    list("x before completed", "not_compatible",
         list(x = letters_matrix, completed = malformed(request$completed))),
    list("mean before completed", "not_a_matrix",
         list(mean = malformed(request$mean), completed = letters_matrix)),
    list("completed before conditional_cov", "not_a_matrix",
         list(completed = malformed(request$completed),
              conditional_cov = structure(0, class = "refuses_as_list"))),
    list("matrices before scalars", "not_a_matrix",
         list(col_precision = malformed(request$col_precision), nrow = "2")),
    list("conversion before the checks", "not_a_matrix",
         list(row_precision = malformed(request$row_precision),
              mean = matrix(0, 5L, 5L))),
    list("the checks before the warm starts", "check_sweeps",
         list(conditional_cov = list(malformed(diag(2)), NULL), sweeps = 0L)),
    list("warm starts in ascending order", "not_compatible",
         list(conditional_cov = list(letters_matrix, malformed(diag(2))))),
    list("warm starts in ascending order", "not_a_matrix",
         list(conditional_cov = list(malformed(diag(2)), letters_matrix))),
    list("a warm start's dim before its storage type", "not_a_matrix",
         list(conditional_cov = list(malformed_matrix(2L, 2L, 5L, "character"),
                                     NULL))),
    list("an argument's storage type before its dim", "not_compatible",
         list(x = malformed_matrix(2L, 6L, 3L, "character")))
  )
  for (case in cases) {
    args <- request
    args[names(case[[3]])] <- case[[3]]
    expect_outcome(args, case[[2]], case[[1]])
  }
})
