// Observations as an a x b x n array (observation i at [, , i]) and as the
// n x (a b) matrix whose row i is observation i column by column. Each way
// is one pass into one new object: in R the same takes a defensive copy, a
// permuted copy and more for the type and the shape, and on large n their
// fresh memory costs more than the fit's own passes. Arguments are read
// through read-only pointers, so a wrapped (ALTREP) array keeps its
// metadata and is never written.
#include "observation_layout.h"

#include "fresh_memory.h"
#include "missing_patterns.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace {

// to[k * n + i] = from[i * p + k], a band of observations at a time, so
// that the p columns being written stay in cache while the band is read
// once. Transposing back is the same with n and p swapped.
template <typename T>
void transpose(const T* from, T* to, std::size_t n, std::size_t p) {
  constexpr std::size_t band = 64;
  for (std::size_t first = 0; first < n; first += band) {
    const std::size_t last = std::min(n, first + band);
    for (std::size_t k = 0; k < p; ++k) {
      T* column = to + k * n;
      for (std::size_t i = first; i < last; ++i) column[i] = from[k + i * p];
    }
  }
}

}  // namespace

extern "C" SEXP _TulvaneFit_array_rows(SEXP arraySEXP) {
  BEGIN_RCPP
  SEXP dim = Rf_getAttrib(arraySEXP, R_DimSymbol);
  if (TYPEOF(arraySEXP) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 3) {
    throw std::invalid_argument("array must be a three-way double array.");
  }
  const std::size_t p = static_cast<std::size_t>(INTEGER(dim)[0]) *
                        static_cast<std::size_t>(INTEGER(dim)[1]);
  const std::size_t n = INTEGER(dim)[2];
  Rcpp::Shield<SEXP> rows(Rf_allocMatrix(REALSXP, static_cast<int>(n),
                                         static_cast<int>(p)));
  prefer_huge_pages(REAL(rows), n * p * sizeof(double));
  transpose(REAL_RO(arraySEXP), REAL(rows), n, p);
  return rows;
  END_RCPP
}

// The a x b x n array of the n x (a b) matrix `rows` (double or logical).
extern "C" SEXP _TulvaneFit_rows_array(SEXP rowsSEXP, SEXP aSEXP, SEXP bSEXP) {
  BEGIN_RCPP
  SEXP dim = Rf_getAttrib(rowsSEXP, R_DimSymbol);
  const int type = TYPEOF(rowsSEXP);
  const int a = Rcpp::as<int>(aSEXP);
  const int b = Rcpp::as<int>(bSEXP);
  if ((type != REALSXP && type != LGLSXP) || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2 || a < 1 || b < 1 ||
      static_cast<long long>(INTEGER(dim)[1]) != static_cast<long long>(a) * b) {
    throw std::invalid_argument(
        "rows must be a double or logical matrix of a * b columns.");
  }
  const std::size_t n = INTEGER(dim)[0];
  const std::size_t p = static_cast<std::size_t>(a) * b;
  Rcpp::Shield<SEXP> shaped(Rf_alloc3DArray(type, a, b, static_cast<int>(n)));
  if (type == REALSXP) {
    prefer_huge_pages(REAL(shaped), n * p * sizeof(double));
  } else {
    prefer_huge_pages(LOGICAL(shaped), n * p * sizeof(int));
  }
  if (type == REALSXP) {
    transpose(REAL_RO(rowsSEXP), REAL(shaped), p, n);
  } else {
    transpose(LOGICAL_RO(rowsSEXP), LOGICAL(shaped), p, n);
  }
  return shaped;
  END_RCPP
}

ResultLayout layout_of(SEXP dim, std::size_t n, std::size_t p) {
  const bool rows = TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2 &&
                    static_cast<std::size_t>(INTEGER(dim)[0]) == n &&
                    static_cast<std::size_t>(INTEGER(dim)[1]) == p;
  const bool array =
      TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 3 && INTEGER(dim)[0] > 0 &&
      INTEGER(dim)[1] > 0 &&
      static_cast<std::size_t>(INTEGER(dim)[0]) * INTEGER(dim)[1] == p &&
      static_cast<std::size_t>(INTEGER(dim)[2]) == n;
  if (!rows && !array) {
    throw std::invalid_argument(
        "dim must be the rows' dimensions or those of an a x b x n array.");
  }
  return rows ? ResultLayout{1, n} : ResultLayout{p, 1};
}

// list(missing, count): which entries of the n x p `rows` are missing (not
// finite), as a logical with dimensions `dim` (the rows' own, or the
// a x b x n array's) and `dimnames`, and how many each observation misses.
extern "C" SEXP _TulvaneFit_missing_entries(SEXP rowsSEXP, SEXP dimSEXP,
                                            SEXP dimnamesSEXP) {
  BEGIN_RCPP
  SEXP dim = Rf_getAttrib(rowsSEXP, R_DimSymbol);
  if (TYPEOF(rowsSEXP) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2) {
    throw std::invalid_argument("rows must be a double matrix.");
  }
  const std::size_t n = INTEGER(dim)[0];
  const std::size_t p = INTEGER(dim)[1];
  const ResultLayout layout = layout_of(dimSEXP, n, p);
  Rcpp::Shield<SEXP> missing(Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(n * p)));
  int* flags = LOGICAL(missing);
  prefer_huge_pages(flags, n * p * sizeof(int));
  Rf_setAttrib(missing, R_DimSymbol, dimSEXP);
  Rf_setAttrib(missing, R_DimNamesSymbol, dimnamesSEXP);
  Rcpp::IntegerVector count(n);
  const double* rows = REAL_RO(rowsSEXP);
  for (std::size_t i = 0; i < n; ++i) {
    int missed = 0;
    for (std::size_t k = 0; k < p; ++k) {
      const int flag = is_missing(rows[i + k * n]);
      flags[layout.at(i, k)] = flag;
      missed += flag;
    }
    count[i] = missed;
  }
  return Rcpp::List::create(Rcpp::Named("missing") = missing,
                            Rcpp::Named("count") = count);
  END_RCPP
}
