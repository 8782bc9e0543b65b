// The .Call entries of the exact expectation step and of the blocks of
// observations that a fit keeps in memory between its E-steps.
// Their callers guarantee the types; the entries check that the shapes agree
// and read the values where they lie.
#include "exact_entry.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "exact_block.h"
#include "exact_pass.h"
#include "fresh_memory.h"
#include "memory_check.h"
#include "observation_layout.h"
#include "r_interrupt.h"

namespace {

// The two signs are tested before the casts, since a negative int turned into std::size_t would
// become a huge number. Zero rows or columns pass. An integer or logical matrix fails, because the
// callers go on to read the memory as doubles.
bool is_double_matrix(SEXP value, std::size_t rows, std::size_t cols) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  return TYPEOF(value) == REALSXP && TYPEOF(dim) == INTSXP &&
         Rf_xlength(dim) == 2 && INTEGER(dim)[0] >= 0 && INTEGER(dim)[1] >= 0 &&
         static_cast<std::size_t>(INTEGER(dim)[0]) == rows &&
         static_cast<std::size_t>(INTEGER(dim)[1]) == cols &&
         static_cast<std::size_t>(Rf_xlength(value)) == rows * cols;
}

// The values of a double matrix of exactly rows x cols.
const double* matrix_values(SEXP value, const std::string& name,
                            std::size_t rows, std::size_t cols) {
  // The message carries the shape that was expected, so a caller who swapped two dimensions can
  // see which one is off.
  if (!is_double_matrix(value, rows, cols)) {
    throw std::invalid_argument(name + " must be a double " +
                                std::to_string(rows) + " x " +
                                std::to_string(cols) + " matrix.");
  }
  // No copy is made here: the pointer is into R's own vector and is good only as long as `value`
  // stays protected, which R ensures for the arguments of a .Call until it returns.
  return REAL_RO(value);
}

// The number of rows of a double matrix with `cols` columns.
std::size_t rows_of(SEXP value, const char* name, std::size_t cols) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  // The row count comes from the matrix itself, so only what is needed to read it is checked here.
  // The column count and the length are left to matrix_values below.
  if (TYPEOF(value) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2 || INTEGER(dim)[0] < 0) {
    throw std::invalid_argument(std::string(name) +
                                " must be a double matrix.");
  }
  const std::size_t rows = INTEGER(dim)[0];
  // Called for its check alone; with the matrix's own row count passed back in, it can fail only
  // on the columns or the length.
  matrix_values(value, name, rows, cols);
  return rows;
}

// A whole number given as one integer or double.
int whole_number(SEXP value, const char* name, int minimum, int maximum) {
  // NaN fails each comparison below, so an input of the wrong type or length, or an integer NA,
  // ends in the same error as a number out of range. NA_INTEGER needs its own test because it is
  // stored as an ordinary int and would convert to an ordinary double.
  double number = NAN;
  if (Rf_xlength(value) == 1 && TYPEOF(value) == INTSXP &&
      INTEGER(value)[0] != NA_INTEGER) {
    number = INTEGER(value)[0];
  } else if (Rf_xlength(value) == 1 && TYPEOF(value) == REALSXP) {
    number = REAL_RO(value)[0];
  }
  // The condition is written as the negation of what is allowed so that NaN is refused too. For
  // example 3.0 equals its floor and passes, while 2.5 has floor 2 and throws. Since both bounds
  // are ints, the cast that follows cannot overflow.
  if (!(number >= minimum && number <= maximum &&
        number == std::floor(number))) {
    throw std::invalid_argument(
        std::string(name) + " must be a whole number from " +
        std::to_string(minimum) + " to " + std::to_string(maximum) + ".");
  }
  return static_cast<int>(number);
}

double positive_number(SEXP value, const char* name) {
  // Integers are refused, not converted. NA is a NaN among doubles, so isfinite turns it away
  // together with the infinities.
  if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1 ||
      !(std::isfinite(REAL_RO(value)[0]) && REAL_RO(value)[0] > 0)) {
    throw std::invalid_argument(std::string(name) +
                                " must be one finite positive double.");
  }
  return REAL_RO(value)[0];
}

// Degrees of freedom of the t: positive, infinite for the normal model.
double degrees_of_freedom(SEXP value) {
  // Negating `> 0` refuses NaN and NA as well as zero and negative numbers, while Inf passes, as
  // the normal model needs.
  if (TYPEOF(value) != REALSXP || Rf_xlength(value) != 1 ||
      !(REAL_RO(value)[0] > 0)) {
    throw std::invalid_argument(
        "t_df must be one positive double (Inf for the normal model).");
  }
  return REAL_RO(value)[0];
}

// p finite doubles, one per entry.
const double* entry_values(SEXP value, const char* name, std::size_t p) {
  // The order matters: the length is compared with p before all_of reads p values, so a shorter
  // vector is never read past its end.
  if (TYPEOF(value) != REALSXP ||
      static_cast<std::size_t>(Rf_xlength(value)) != p ||
      !std::all_of(REAL_RO(value), REAL_RO(value) + p,
                   [](double s) { return std::isfinite(s); })) {
    throw std::invalid_argument(std::string(name) + " must be " +
                                std::to_string(p) + " finite doubles.");
  }
  return REAL_RO(value);
}

// p finite positive doubles: each entry's unit.
const double* spread_values(SEXP value, std::size_t p) {
  // Zero is refused along with negative and non-finite values, and as in entry_values the length
  // is settled before the values are read.
  if (TYPEOF(value) != REALSXP ||
      static_cast<std::size_t>(Rf_xlength(value)) != p ||
      !std::all_of(REAL_RO(value), REAL_RO(value) + p,
                   [](double s) { return std::isfinite(s) && s > 0; })) {
    throw std::invalid_argument("spread must be " + std::to_string(p) +
                                " finite positive doubles.");
  }
  return REAL_RO(value);
}

bool flag(SEXP value, const char* name) {
  // An R logical is stored as an int with three states, so NA has to be excluded before the value
  // can be reduced to a bool.
  if (TYPEOF(value) != LGLSXP || Rf_xlength(value) != 1 ||
      LOGICAL(value)[0] == NA_LOGICAL) {
    throw std::invalid_argument(std::string(name) + " must be TRUE or FALSE.");
  }
  return LOGICAL(value)[0] == TRUE;
}

// "observation" (each on its own), "pattern" (one factorisation per
// pattern) or "rectangle" (and the Kronecker form for rectangles).
PatternGrouping grouping_of(SEXP value) {
  // The order of the choices carries meaning, because the two flags are derived from the index:
  // "observation" gives {false, false}, "pattern" {true, false} and "rectangle" {true, true}. A
  // new choice has to fit this nesting or the flags must be set another way.
  const char* choices[] = {"observation", "pattern", "rectangle"};
  for (int k = 0; k < 3; ++k) {
    // Type and length come first, so that STRING_ELT is reached only for a single string.
    if (TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 &&
        std::string(CHAR(STRING_ELT(value, 0))) == choices[k]) {
      return PatternGrouping{k > 0, k > 1};
    }
  }
  throw std::invalid_argument(
      "grouping must be \"observation\", \"pattern\" or \"rectangle\".");
}

// The number of threads, from 1 to 1024.
int thread_count(SEXP value) { return whole_number(value, "threads", 1, 1024); }

MatrixNormalModel model_from(std::size_t a, std::size_t b, SEXP row_precision,
                             SEXP col_precision, SEXP precision_multiplier,
                             SEXP t_df) {
  // Braced initialisers are evaluated from left to right, so when several arguments are wrong the
  // error names the first of them in this order. The row precision must be a x a and the column
  // precision b x b.
  return MatrixNormalModel{
      a,
      b,
      matrix_values(row_precision, "row_precision", a, a),
      matrix_values(col_precision, "col_precision", b, b),
      positive_number(precision_multiplier, "precision_multiplier"),
      degrees_of_freedom(t_df)};
}

// An R matrix, whose dimensions R counts in ints.
SEXP new_r_matrix(std::size_t rows, std::size_t cols) {
  // The result is unprotected and its values are not initialised. A failed allocation leaves by
  // R's long jump, so the entries call this only inside Rcpp::unwindProtect.
  return Rf_allocMatrix(REALSXP, static_cast<int>(rows),
                        static_cast<int>(cols));
}

// A named list of the given elements, which the caller has protected.
SEXP named_list(std::initializer_list<std::pair<const char*, SEXP>> elements) {
  // The list comes back unprotected, so the caller must protect it before the next allocation. An
  // element that is R_NilValue keeps its place and name with the value NULL, so the positions of
  // the others do not depend on the options chosen.
  const R_xlen_t size = static_cast<R_xlen_t>(elements.size());
  SEXP result = PROTECT(Rf_allocVector(VECSXP, size));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, size));
  R_xlen_t k = 0;
  for (const auto& element : elements) {
    // The new string is stored at once in the protected `names`, so it needs no protection of its
    // own.
    SET_STRING_ELT(names, k, Rf_mkChar(element.first));
    SET_VECTOR_ELT(result, k, element.second);
    ++k;
  }
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

// A list of n conditional covariances, m x m for an observation with m
// missing entries. Under the normal model the observations of one pattern
// share one matrix; under the t each has its own, scaled by its factor.
// `storage` receives where observation i's goes.
SEXP new_covariance_list(std::size_t n,
                         const std::vector<MissingPattern>& patterns,
                         bool shared, std::vector<double*>& storage) {
  // Only the list is protected. Each matrix is put into it straight after its allocation and is
  // then reachable through it while the next one is allocated.
  SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
  for (const MissingPattern& pattern : patterns) {
    const std::size_t m = pattern.missing.size();
    // Reset for each pattern, so that a matrix is never shared between two patterns, even if they
    // have equally many missing entries.
    SEXP matrix = R_NilValue;
    for (std::size_t i : pattern.members) {
      // If a pattern has members 0, 4 and 7 and the matrix is shared, observation 0 allocates it
      // and 4 and 7 point to the same one. If not, this branch runs three times and makes three
      // matrices.
      if (!shared || matrix == R_NilValue) {
        matrix = new_r_matrix(m, m);
        SET_VECTOR_ELT(list, static_cast<R_xlen_t>(i), matrix);
        storage[i] = REAL(matrix);
      } else {
        SET_VECTOR_ELT(list, static_cast<R_xlen_t>(i), matrix);
        // A null pointer marks an observation whose matrix is filled through an earlier member of
        // its pattern, so that the shared values are written once.
        storage[i] = nullptr;
      }
    }
  }
  UNPROTECT(1);
  return list;
}

}  // namespace

// Checks the arguments, groups the observations by missing pattern, allocates all R results, and
// then lets the pass fill them through plain pointers. The allocations come first because the
// number and sizes of the covariances depend on the patterns.
extern "C" SEXP _TulvaneFit_exact_moments(SEXP xSEXP, SEXP nrowSEXP,
                                          SEXP ncolSEXP, SEXP meansSEXP,
                                          SEXP row_precisionSEXP,
                                          SEXP col_precisionSEXP,
                                          SEXP precision_multiplierSEXP,
                                          SEXP t_dfSEXP, SEXP spreadSEXP,
                                          SEXP keep_covSEXP,
                                          SEXP groupingSEXP,
                                          SEXP threadsSEXP) {
  // BEGIN_RCPP and END_RCPP turn C++ exceptions into R errors after the destructors have run,
  // which is why the helpers can simply throw.
  BEGIN_RCPP
  const std::size_t a = whole_number(nrowSEXP, "nrow", 1, INT_MAX);
  const std::size_t b = whole_number(ncolSEXP, "ncol", 1, INT_MAX);
  // The product is formed in std::size_t, as two ints could overflow. The check of x against p
  // columns then also bounds p by what an R matrix dimension can hold.
  const std::size_t p = a * b;
  const std::size_t n = rows_of(xSEXP, "x", p);
  const std::size_t mean_rows = rows_of(meansSEXP, "means", p);
  // One row of means serves all observations; otherwise each observation needs its own.
  if (mean_rows != 1 && mean_rows != n) {
    throw std::invalid_argument("means must have 1 or " + std::to_string(n) +
                                " rows.");
  }
  const MatrixNormalModel model =
      model_from(a, b, row_precisionSEXP, col_precisionSEXP,
                 precision_multiplierSEXP, t_dfSEXP);
  const double* spread = spread_values(spreadSEXP, p);
  const bool keep_cov = flag(keep_covSEXP, "keep_cov");
  const int threads = thread_count(threadsSEXP);
  const ExactPass pass(model);
  ExactPass::Storage pass_storage;
  const Observations x{REAL_RO(xSEXP), n, p};
  const std::vector<MissingPattern> patterns =
      missing_patterns(x, a, grouping_of(groupingSEXP));
  const bool shared = std::isinf(model.t_df);
  // Counted in double so that large products cannot wrap round. The start is the two n x p
  // matrices: 1000 observations of 20 entries give 40000 values. A pattern with 3 missing entries
  // and 50 members then adds 9 values if shared, or 450 if each member has its own.
  double result_values = 2.0 * static_cast<double>(n) * static_cast<double>(p);
  std::size_t largest = 0;
  for (const MissingPattern& pattern : patterns) {
    const double m = static_cast<double>(pattern.missing.size());
    largest = std::max(largest, pattern.missing.size());
    if (keep_cov) {
      result_values += m * m * (shared ? 1.0 : pattern.members.size());
    }
  }
  // Called before R allocates any of the results; the count is multiplied by 8, the bytes of a
  // double.
  ensure_memory(8 * result_values,
                keep_cov ? "The conditional covariances of " +
                               std::to_string(n) +
                               " observations with up to " +
                               std::to_string(largest) + " missing entries"
                         : "The completed data of " + std::to_string(n) +
                               " observations");
  // Without keep_cov these pointers all stay null, and write_covariance then fills only the
  // standard deviations.
  std::vector<double*> storage(n, nullptr);
  // An R error raised in the lambda would jump over C++ frames. unwindProtect turns it into an
  // exception, so that `patterns` and `storage` are destroyed properly.
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    SEXP completed = PROTECT(new_r_matrix(n, p));
    SEXP sd = PROTECT(new_r_matrix(n, p));
    prefer_huge_pages(REAL(completed), n * p * sizeof(double));
    prefer_huge_pages(REAL(sd), n * p * sizeof(double));
    SEXP loglik = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
    SEXP mahalanobis =
        PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
    SEXP log_det = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
    SEXP covariances = PROTECT(
        keep_cov ? new_covariance_list(n, patterns, shared, storage)
                 : R_NilValue);
    SEXP list = named_list({{"completed", completed},
                            {"conditional_sd", sd},
                            {"loglik", loglik},
                            {"mahalanobis", mahalanobis},
                            {"log_det", log_det},
                            {"conditional_cov", covariances}});
    // The list now holds the six objects, so their own protection can go; the Shield takes over
    // for the list.
    UNPROTECT(6);
    return list;
  }));
  // These positions, and those passed to pass.run below, follow the order of the elements in
  // named_list above. Reordering that list means changing them all.
  double* sd = REAL(VECTOR_ELT(result, 1));
  const double* distance = REAL(VECTOR_ELT(result, 3));
  // R does not clear new numeric vectors, and write_covariance touches only missing entries, so
  // the observed ones get their zero here.
  std::fill(sd, sd + n * p, 0.0);
  // the covariances and standard deviations of a pattern in the data's
  // units, once its observations' distances are known
  auto write_covariance = [&](const PatternCovariance& covariance) {
    const MissingPattern& pattern = covariance.pattern;
    const std::size_t m = pattern.missing.size();
    for (std::size_t i : pattern.members) {
      // p - m is the number of observed entries. The factor is taken for each member, since it
      // depends on that observation's distance as well as on the pattern.
      const double factor =
          conditional_variance_factor(p - m, distance[i], model.t_df);
      for (std::size_t t = 0; t < m; ++t) {
        const std::size_t k = pattern.missing[t];
        // The matrix is stored by columns, so entry k of observation i lies at i + k * n: with n =
        // 5, observation 2 and entry 3 give index 17. The root is taken before the unit is
        // applied, because spread is on the scale of the data and not of the variance.
        sd[i + k * n] = std::sqrt(covariance.variances[t] * factor) * spread[k];
      }
      double* cov = storage[i];
      // Null either because no covariances were asked for or because an earlier member writes the
      // shared matrix.
      if (cov == nullptr) continue;
      for (std::size_t s = 0; s < m; ++s) {
        const double column_unit = spread[pattern.missing[s]];
        for (std::size_t t = 0; t < m; ++t) {
          // the product of the two units first, so that C stays symmetric
          const double unit = spread[pattern.missing[t]] * column_unit;
          cov[t + s * m] = covariance.at(t, s) * factor * unit;
        }
      }
    }
  };
  // The pointers go in as completed data, distances, log determinants and log-likelihoods, which
  // is not their order in the list. The callback works on raw memory and makes no R calls.
  pass.run(x, ObservationMeans{REAL_RO(meansSEXP), mean_rows}, patterns,
           ObservationResults{REAL(VECTOR_ELT(result, 0)),
                              REAL(VECTOR_ELT(result, 3)),
                              REAL(VECTOR_ELT(result, 4)),
                              REAL(VECTOR_ELT(result, 2))},
           keep_cov,
           [&](const std::vector<PatternCovariance>& batch, int) {
             for (const PatternCovariance& covariance : batch) {
               write_covariance(covariance);
             }
           },
           check_r_interrupt, threads, pass_storage);
  return result;
  END_RCPP
}

namespace {

// The block behind an external pointer made by _TulvaneFit_block_new; a
// pointer restored from a saved session points nowhere.
ExactBlock& block_of(SEXP blockSEXP) {
  // A freed block is refused here as well, because delete_block clears the address.
  if (TYPEOF(blockSEXP) != EXTPTRSXP || R_ExternalPtrAddr(blockSEXP) == nullptr) {
    throw std::invalid_argument(
        "block must be a block of observations made in this session.");
  }
  return *static_cast<ExactBlock*>(R_ExternalPtrAddr(blockSEXP));
}

void delete_block(SEXP blockSEXP) {
  // Serves both as R's finalizer and for the explicit release. Clearing the address after the
  // delete means that a second run deletes a null pointer, which does nothing.
  delete static_cast<ExactBlock*>(R_ExternalPtrAddr(blockSEXP));
  R_ClearExternalPtr(blockSEXP);
}

}  // namespace

extern "C" SEXP _TulvaneFit_block_new(SEXP rowsSEXP, SEXP locationSEXP,
                                      SEXP spreadSEXP, SEXP weightsSEXP,
                                      SEXP covariatesSEXP, SEXP nrowSEXP,
                                      SEXP ncolSEXP, SEXP groupingSEXP,
                                      SEXP threadsSEXP) {
  BEGIN_RCPP
  const std::size_t a = whole_number(nrowSEXP, "nrow", 1, INT_MAX);
  const std::size_t b = whole_number(ncolSEXP, "ncol", 1, INT_MAX);
  const std::size_t n = rows_of(rowsSEXP, "rows", a * b);
  const double* location = entry_values(locationSEXP, "location", a * b);
  const double* spread = spread_values(spreadSEXP, a * b);
  // Only type and length are checked here; the values go to the block as they are.
  if (TYPEOF(weightsSEXP) != REALSXP ||
      Rf_xlength(weightsSEXP) != static_cast<R_xlen_t>(n)) {
    throw std::invalid_argument("weights must be " + std::to_string(n) +
                                " doubles, one per observation.");
  }
  SEXP dim = Rf_getAttrib(covariatesSEXP, R_DimSymbol);
  // This establishes only that there is a column count of at least 1 to read. That the matrix is
  // double and has n rows is checked by matrix_values below.
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[1] < 1) {
    throw std::invalid_argument(
        "covariates must be a double matrix with one row per observation.");
  }
  const std::size_t K = INTEGER(dim)[1];
  const double* covariates = matrix_values(covariatesSEXP, "covariates", n, K);
  // The estimate per observation is three copies of its entries, its K covariates and 8 further
  // doubles. With n = 1000, a * b = 20 and K = 2 that is 70 doubles each, or 560000 bytes.
  // Starting the product with 3.0 keeps it in double.
  ensure_memory(8.0 * static_cast<double>(n) * (3.0 * a * b + K + 8),
                "The E-step's copies of " + std::to_string(n) +
                    " observations");
  // Until R has a pointer object to hold it, the block belongs to the unique_ptr, which deletes it
  // if the allocation below fails.
  std::unique_ptr<ExactBlock> block(new ExactBlock(
      REAL_RO(rowsSEXP), location, spread, REAL_RO(weightsSEXP), covariates,
      n, K, a, b,
      grouping_of(groupingSEXP), thread_count(threadsSEXP),
      check_r_interrupt));
  // Created with a null address, so that the one step that may fail comes before the block changes
  // owner.
  Rcpp::Shield<SEXP> pointer(Rcpp::unwindProtect([] {
    return R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
  }));
  // From here on R's pointer owns the block. TRUE in the registration asks R to run the finalizer
  // at the end of the session too, and not only at garbage collection.
  R_SetExternalPtrAddr(pointer, block.release());
  R_RegisterCFinalizerEx(pointer, delete_block, TRUE);
  return pointer;
  END_RCPP
}

extern "C" SEXP _TulvaneFit_block_e_step(SEXP blockSEXP, SEXP coefficientsSEXP,
                                         SEXP row_precisionSEXP,
                                         SEXP col_precisionSEXP,
                                         SEXP precision_multiplierSEXP,
                                         SEXP t_dfSEXP, SEXP distancesSEXP,
                                         SEXP second_momentSEXP) {
  BEGIN_RCPP
  ExactBlock& block = block_of(blockSEXP);
  // The dimensions come from the block and not from the caller, so b follows by dividing the
  // entries per observation by its rows, and the arguments are checked against what the block
  // really holds.
  const Observations x = block.observations();
  const std::size_t a = block.rows_per_observation();
  const std::size_t b = x.p / a;
  const std::size_t K = block.covariate_count();
  const double* coefficients =
      matrix_values(coefficientsSEXP, "coefficients", K, x.p);
  const MatrixNormalModel model =
      model_from(a, b, row_precisionSEXP, col_precisionSEXP,
                 precision_multiplierSEXP, t_dfSEXP);
  const bool distances = flag(distancesSEXP, "distances");
  const bool second_moment = flag(second_momentSEXP, "second_moment");
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    // `distances` and `second_moment` decide what is allocated: the two vectors of length n and
    // the p x p matrix are NULL in the list unless asked for.
    const R_xlen_t n = distances ? static_cast<R_xlen_t>(x.n) : 0;
    SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP cross = PROTECT(new_r_matrix(K, x.p));
    SEXP gram = PROTECT(new_r_matrix(K, K));
    SEXP mahalanobis =
        PROTECT(distances ? Rf_allocVector(REALSXP, n) : R_NilValue);
    SEXP log_det = PROTECT(distances ? Rf_allocVector(REALSXP, n) : R_NilValue);
    SEXP moment =
        PROTECT(second_moment ? new_r_matrix(x.p, x.p) : R_NilValue);
    SEXP list = named_list({{"loglik", loglik},
                            {"cross", cross},
                            {"gram", gram},
                            {"mahalanobis", mahalanobis},
                            {"log_det", log_det},
                            {"second_moment", moment}});
    UNPROTECT(6);
    return list;
  }));
  // Translates a NULL element into a null pointer, since REAL may not be applied to R_NilValue.
  auto values_or_null = [&](int element) {
    SEXP value = VECTOR_ELT(result, element);
    return value == R_NilValue ? nullptr : REAL(value);
  };
  EStepSums sums{0,
                 REAL(VECTOR_ELT(result, 1)),
                 REAL(VECTOR_ELT(result, 2)),
                 values_or_null(3),
                 values_or_null(4),
                 values_or_null(5)};
  // The block is passed on as non-const here, unlike in the two entries below, which reach it
  // through a const reference. The log-likelihood is summed in the struct, so it has to be copied
  // into the list afterwards.
  block.e_step(model, coefficients, sums, check_r_interrupt);
  REAL(VECTOR_ELT(result, 0))[0] = sums.loglik;
  return result;
  END_RCPP
}

extern "C" SEXP _TulvaneFit_block_side(SEXP blockSEXP, SEXP precisionSEXP,
                                       SEXP sideSEXP) {
  BEGIN_RCPP
  const ExactBlock& block = block_of(blockSEXP);
  const std::size_t a = block.rows_per_observation();
  const std::size_t b = block.observations().p / a;
  const int side = whole_number(sideSEXP, "side", 0, 1);
  // The statistic of one side is formed with the precision of the other. For 3 x 5 observations,
  // side 0 takes a 5 x 5 precision and gives a 3 x 3 matrix, and side 1 takes 3 x 3 and gives 5 x
  // 5.
  const std::size_t order = side == 0 ? a : b;
  const std::size_t other = side == 0 ? b : a;
  const double* precision =
      matrix_values(precisionSEXP, "precision", other, other);
  Rcpp::Shield<SEXP> statistic(
      Rcpp::unwindProtect([order] { return new_r_matrix(order, order); }));
  block.side(precision, side, REAL(statistic), check_r_interrupt);
  return statistic;
  END_RCPP
}

// The block's completed data in the units of `data` (its n x p rows, whose
// finite entries it keeps) and its conditional standard deviations, each
// with dimensions `dim`: the rows' own, or an a x b x n array of
// observations, with `dimnames` (or NULL).
extern "C" SEXP _TulvaneFit_block_moments(SEXP blockSEXP, SEXP dataSEXP,
                                          SEXP locationSEXP, SEXP spreadSEXP,
                                          SEXP dimSEXP, SEXP dimnamesSEXP) {
  BEGIN_RCPP
  const ExactBlock& block = block_of(blockSEXP);
  const Observations x = block.observations();
  const double* data = matrix_values(dataSEXP, "data", x.n, x.p);
  const double* location = entry_values(locationSEXP, "location", x.p);
  const double* spread = spread_values(spreadSEXP, x.p);
  // Derived once from `dim` and used for both results, so that their values are laid out alike and
  // match the attribute set below.
  const ResultLayout layout = layout_of(dimSEXP, x.n, x.p);
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    auto shaped = [&] {
      // Protected while the attributes are set, since that can allocate, and released on return,
      // so the caller must protect the result immediately.
      SEXP value = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(x.n * x.p)));
      prefer_huge_pages(REAL(value), x.n * x.p * sizeof(double));
      // The dimensions have to be set before the dimnames, because R checks dimnames against the
      // existing dim.
      Rf_setAttrib(value, R_DimSymbol, dimSEXP);
      if (dimnamesSEXP != R_NilValue) {
        Rf_setAttrib(value, R_DimNamesSymbol, dimnamesSEXP);
      }
      UNPROTECT(1);
      return value;
    };
    SEXP completed = PROTECT(shaped());
    SEXP sd = PROTECT(shaped());
    SEXP list = named_list({{"completed", completed}, {"conditional_sd", sd}});
    UNPROTECT(2);
    return list;
  }));
  // The completed data need both location and spread to return to the data's units; a standard
  // deviation is unaffected by a shift, so the second call takes the spread alone.
  block.completed(data, location, spread, layout, REAL(VECTOR_ELT(result, 0)));
  block.conditional_sd(spread, layout, REAL(VECTOR_ELT(result, 1)));
  return result;
  END_RCPP
}

// Releases the block's memory now rather than at the next garbage
// collection; freeing a block twice is harmless.
extern "C" SEXP _TulvaneFit_block_free(SEXP blockSEXP) {
  BEGIN_RCPP
  if (TYPEOF(blockSEXP) != EXTPTRSXP) {
    // Only the type is tested, not the address as in block_of; otherwise the second release of a
    // block would be an error.
    throw std::invalid_argument("block must be a block of observations.");
  }
  delete_block(blockSEXP);
  return R_NilValue;
  END_RCPP
}
