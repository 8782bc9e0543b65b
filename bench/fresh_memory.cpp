// Fills a new R vector of `megabytes` once, with or without asking for
// transparent huge pages first (as src/fit/fresh_memory.cpp does).
#include <Rcpp.h>

#include <cstdint>
#include <sys/mman.h>

// [[Rcpp::export]]
double fill_new_vector(double megabytes, bool huge_pages) {
  const std::size_t n = megabytes * 1e6 / sizeof(double);
  SEXP vector = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
  double* values = REAL(vector);
#ifdef MADV_HUGEPAGE
  if (huge_pages) {
    constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(values);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + n * sizeof(double)) & ~(huge - 1);
    if (end > begin) {
      madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
  }
#endif
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i);
  const double middle = values[n / 2];
  UNPROTECT(1);
  return middle;
}
