# Runs an installed demonstration in a fresh directory: its variables, what
# it printed, and the size of the figure it was to write there.
run_demo <- function(name, figure) {
  script <- system.file("demo", paste0(name, ".R"), package = "Tulvane")
  stopifnot(nzchar(script))
  directory <- tempfile()
  dir.create(directory)
  old <- setwd(directory)
  on.exit(setwd(old))
  demo <- new.env()
  output <- capture.output(suppressMessages(sys.source(script, envir = demo)))
  list(env = demo, output = output,
       figure_size = file.size(file.path(directory, figure)))
}
