# Installs the two libraries that Makevars builds: Tulvane, from moments/,
# and TulvaneFit, from fit/. R runs this in place of its own step, which
# copies every shared object here; it also tells R that the sources sit in
# folders rather than at the top of src/.
libraries <- paste0(c("Tulvane", "TulvaneFit"), SHLIB_EXT)
destination <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(destination, recursive = TRUE, showWarnings = FALSE)
file.copy(libraries, destination, overwrite = TRUE)
if (file.exists("symbols.rds")) {
  file.copy("symbols.rds", destination, overwrite = TRUE)
}
