# What writing fresh memory costs on this machine: a new R vector of about
# 25-44 MB filled once, 20 times, each of a new size (so that the allocator
# cannot hand back the last one's pages), in 4 KB pages and with huge pages
# asked for; then the same sizes again, now in memory the process already
# has. Prints milliseconds and page faults per vector.
#
#   Rscript bench/fresh_memory.R
#
# Linux only (/proc/self/stat, madvise). The transparent huge page mode is
# printed first: "madvise" is the Debian default, where only memory that
# asks gets huge pages.

bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                              value = TRUE)))
Rcpp::sourceCpp(file.path(bench_dir, "fresh_memory.cpp"))

minor_faults <- function() {
  as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10])
}
mode <- "/sys/kernel/mm/transparent_hugepage/enabled"
cat("transparent huge pages:", if (file.exists(mode)) readLines(mode) else
  "unknown", "\n")
cat("load average:", readLines("/proc/loadavg"), "\n\n")
for (round in c("fresh", "reused")) {
  for (huge_pages in c(FALSE, TRUE)) {
    faults <- minor_faults()
    seconds <- system.time(for (i in 1:20) {
      fill_new_vector(24 + i, huge_pages)
    })
    cat(sprintf("%-6s memory, %-10s %7.1f ms and %6.0f faults per vector\n",
                round, if (huge_pages) "huge pages" else "4 KB pages",
                1000 * sum(seconds[c("user.self", "sys.self")]) / 20,
                (minor_faults() - faults) / 20))
  }
}
