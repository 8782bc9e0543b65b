# A `\%` in roxygen markdown comes out as `\\%` in the Rd files, and the help
# page then loses the rest of the line after a stray backslash ("40\ the
# entries"): every page, as the user reads it, is free of such backslashes.
test_that("help pages render without stray backslashes", {
  pages <- tools::Rd_db("Tulvane")
  expect_gt(length(pages), 0)
  for (page in names(pages)) {
    text <- utils::capture.output(tools::Rd2txt(pages[[page]], out = stdout()))
    expect_identical(grep("\\\\(\\s|$)", text, value = TRUE), character(),
                     label = page)
  }
})
